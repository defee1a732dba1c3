#include "inputs.h"

#include "input_feed.h"
#include "listing.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tool {

input failed_input(const std::string &path, const std::string &reason)
{
    return input{path, {}, false, false, path + ": " + reason};
}

namespace {

struct file_id {
    dev_t device;
    ino_t inode;
    auto operator<=>(const file_id &) const = default;
};

std::optional<file_id> id_of(const fs::path &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return file_id{status.st_dev, status.st_ino};
}

// A file found by walking `root`: where it lies below it is the part after
// the root's name, which a walk made by appending names to it, and is kept
// as a place in the path; the general rule only where the root's name ends
// oddly.
input walked_file(std::string path, const std::string &root, bool link)
{
    input file{std::move(path), {}, true, link, {}};
    const std::string &p = file.path;
    const bool joined = p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 && !root.empty() &&
                        root.back() != '/' && root.back() != '.' && p[root.size()] == '/';
    if (joined)
        file.relative_from = root.size() + 1;
    else
        file.relative = fs::path(p).lexically_relative(root).string();
    return file;
}

// A directory the walk is in: its entries sorted, and the next to visit.
struct open_level {
    std::string path;
    file_id id;
    listing listed;
    std::size_t next = 0;
    std::size_t asked = 0; // entries before this one were asked for ahead
    std::size_t ahead = 0; // subdirectories asked for and not yet entered
};

// Whether `id` is one of the directories the walk is in.
bool is_ancestor(const std::vector<open_level> &levels, const file_id &id)
{
    return std::any_of(levels.begin(), levels.end(), [&](const open_level &level) { return level.id == id; });
}

// What a walk makes of a symbolic link: a file to take, a link to skip, or
// an error (a loop back into the walk, a target that cannot be resolved).
void take_link(const std::string &path, const std::string &root, bool follow_links,
               const std::vector<open_level> &levels, input_feed &out)
{
    std::error_code error;
    const fs::file_status target = fs::status(path, error);
    if (error && (follow_links || error.value() == ELOOP)) {
        out.push(failed_input(path, error.message()));
        return;
    }
    if (fs::is_directory(target)) {
        const std::optional<file_id> id = id_of(path);
        if (id && is_ancestor(levels, *id)) {
            out.push(failed_input(path, "symbolic link loop, back to a directory above it"));
            return;
        }
    }
    const bool take = follow_links && fs::is_regular_file(target);
    out.push(walked_file(path, root, !take));
}

// Subdirectories of one directory listed ahead of the walk, and the
// threads that list them: enough to keep a disk busy with a few reads.
constexpr std::size_t LISTED_AHEAD = 8;
constexpr unsigned LISTING_THREADS = 4;

// Asks for the listings of the next subdirectories of `level` that the walk
// will enter, up to LISTED_AHEAD of them at a time.
void ask_ahead(open_level &level, lister &ahead)
{
    while (level.ahead < LISTED_AHEAD && level.asked < level.listed.entries.size()) {
        const std::string_view key = level.listed.key(level.listed.entries[level.asked++]);
        if (key.back() == DIRECTORY_MARK) {
            ahead.ask(joined(level.path, key.substr(0, key.size() - 1)));
            ++level.ahead;
        }
    }
}

// The listing of `path` as the walk enters it; its error goes out first.
listing enter(const std::string &path, lister &ahead, input_feed &out)
{
    // What was found so far can be worked on while this one is read.
    out.flush();
    listing listed = ahead.take(path);
    if (listed.error != 0)
        out.push(
            failed_input(path, "cannot read directory: " + std::generic_category().message(listed.error)));
    return listed;
}

// Each step of a walk appends about this many inputs, so that the threads
// waiting for them all get some.
constexpr std::size_t STEP_INPUTS = 64;

} // namespace

// A walk of one directory argument, a step at a time: the regular files
// below it and the errors met on the way, depth first, each directory's
// entries in sorted order, the order of sorting every path.
class directory_walk {
  public:
    directory_walk(std::string root, bool follow_links, const std::optional<file_id> &skip, input_feed &out)
        : root_(std::move(root)), follow_links_(follow_links), skip_(skip)
    {
        if (const std::optional<file_id> id = id_of(root_)) {
            levels_.push_back({root_, *id, enter(root_, ahead_, out)});
            ask_ahead(levels_.back(), ahead_);
        }
    }

    // Appends the next inputs, `wanted` of them or more; false once the
    // walk is over.
    bool advance(input_feed &out, std::size_t wanted)
    {
        const std::size_t start = out.appended();
        while (!levels_.empty() && out.appended() - start < wanted)
            visit_next(out);
        return !levels_.empty();
    }

  private:
    void visit_next(input_feed &out)
    {
        open_level &level = levels_.back();
        if (level.next == level.listed.entries.size()) {
            levels_.pop_back();
            return;
        }
        const listed_entry &entry = level.listed.entries[level.next++];
        const std::string_view key = level.listed.key(entry);
        if (key.back() == DIRECTORY_MARK) {
            std::string path = joined(level.path, key.substr(0, key.size() - 1));
            if (level.next <= level.asked)
                --level.ahead;
            ask_ahead(level, ahead_);
            const std::optional<file_id> id = id_of(path);
            if (!id || (skip_ && *id == *skip_))
                return;
            listing listed = enter(path, ahead_, out);
            levels_.push_back({std::move(path), *id, std::move(listed)});
            ask_ahead(levels_.back(), ahead_);
            return;
        }
        std::string path = joined(level.path, key);
        if (entry.link)
            take_link(path, root_, follow_links_, levels_, out);
        else
            out.push(walked_file(std::move(path), root_, false));
    }

    std::string root_;
    bool follow_links_;
    std::optional<file_id> skip_;
    lister ahead_{LISTING_THREADS};
    std::vector<open_level> levels_;
};

struct input_finder::state {
    std::vector<std::string> arguments;
    bool recursive;
    bool follow_links;
    std::optional<file_id> skip;
    std::size_t next_argument = 0;
    std::unique_ptr<directory_walk> walk;
};

input_finder::input_finder(std::vector<std::string> arguments, bool recursive, bool follow_links,
                           const fs::path &skip)
    // The output directory is left out where a walk meets it.
    : state_(new state{
          std::move(arguments), recursive, follow_links, skip.empty() ? std::nullopt : id_of(skip), 0, {}})
{
}

input_finder::~input_finder() = default;

void input_finder::step(input_feed &out)
{
    state &s = *state_;
    const std::size_t start = out.appended();
    while (out.appended() - start < STEP_INPUTS && !out.closed()) {
        if (s.walk) {
            if (!s.walk->advance(out, STEP_INPUTS - (out.appended() - start)))
                s.walk.reset();
            continue;
        }
        if (s.next_argument == s.arguments.size()) {
            out.close();
            break;
        }
        const std::string &argument = s.arguments[s.next_argument++];
        if (argument == STANDARD_INPUT) {
            out.push(input{argument, argument, false, false, {}, true});
            continue;
        }
        std::error_code error;
        const fs::file_status status = fs::status(argument, error);
        if (fs::is_directory(status)) {
            if (s.recursive)
                s.walk = std::make_unique<directory_walk>(argument, s.follow_links, s.skip, out);
            else
                out.push(failed_input(argument, "is a directory"));
        } else if (fs::exists(status) && !fs::is_regular_file(status)) {
            // Opening a pipe or a device could block; the library wants files.
            out.push(failed_input(argument, "not a regular file"));
        } else {
            // Missing files go on to the command, which reports them as it does every failure.
            out.push(input{argument, fs::path(argument).filename().string(), false, false, {}});
        }
    }
    out.flush();
}

} // namespace tool
