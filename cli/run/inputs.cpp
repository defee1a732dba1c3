#include "inputs.h"

#include "input_feed.h"
#include "listing.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

// The name a directory argument keeps below an output folder, as `cp -r`
// keeps it: its last component; none for "." and "..", whose files go to
// the output folder itself.
std::string_view kept_name(std::string_view root)
{
    while (root.size() > 1 && root.back() == '/')
        root.remove_suffix(1);
    const std::size_t slash = root.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? root : root.substr(slash + 1);
    return name == "." || name == ".." ? std::string_view() : name;
}

// A file found by walking `root`: where it lies below it is the root's own
// name and the part after it, which a walk made by appending names to the
// root, and is kept as a place in the path; the general rule only where the
// root's name ends oddly.
input walked_file(std::string path, const std::string &root, bool link)
{
    input file{std::move(path), {}, true, link, {}};
    const std::string &p = file.path;
    const std::string_view name = kept_name(root);
    const bool joined = p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 && !root.empty() &&
                        root.back() != '/' && !name.empty() && p[root.size()] == '/';
    if (joined && root.size() > name.size()) {
        file.relative_from = root.size() - name.size();
    } else if (joined) {
        file.relative = p; // the root is its own name
    } else {
        const std::string below = fs::path(p).lexically_relative(root).string();
        file.relative = name.empty() ? below : std::string(name) + "/" + below;
    }
    return file;
}

// A directory the walk is in: its entries sorted, and the next to visit.
struct open_level {
    std::string path;
    folder_ref opened;
    listing listed;
    std::size_t next = 0;
    std::size_t asked = 0; // entries before this one were asked for ahead
    std::size_t ahead = 0; // subdirectories asked for and not yet entered
};

// Whether `id` is one of the directories the walk is in.
bool is_ancestor(const std::vector<open_level> &levels, const file_id &id)
{
    return std::any_of(levels.begin(), levels.end(),
                       [&](const open_level &level) { return level.opened->id == id; });
}

// A file or link the walk met in the folder of `level`, to be opened
// through that folder's descriptor.
input found_in(const open_level &level, std::string path, const std::string &root, bool link,
               const file_id &id)
{
    input file = walked_file(std::move(path), root, link);
    file.directory = level.opened;
    file.name_from = file.path.size() - level.listed.name(level.listed.entries[level.next - 1]).size();
    file.id = id;
    return file;
}

// What a walk makes of a symbolic link: a file to take, a link to skip, or
// an error (a loop back into the walk, a target that cannot be resolved).
// The target is looked at through the link's folder; a link to a folder is
// never followed.
void take_link(std::string path, const std::string &root, bool follow_links,
               const std::vector<open_level> &levels, input_feed &out)
{
    const open_level &level = levels.back();
    const std::string name(level.listed.name(level.listed.entries[level.next - 1]));
    struct stat target {};
    const bool resolved = ::fstatat(level.opened->fd.get(), name.c_str(), &target, 0) == 0;
    const int error = resolved ? 0 : errno;
    if (!resolved && (follow_links || error == ELOOP)) {
        out.push(failed_input(path, std::generic_category().message(error)));
        return;
    }
    if (resolved && S_ISDIR(target.st_mode) && is_ancestor(levels, id_of(target))) {
        out.push(failed_input(path, "symbolic link loop, back to a directory above it"));
        return;
    }
    const bool take = follow_links && resolved && S_ISREG(target.st_mode);
    input file = found_in(level, std::move(path), root, !take, id_of(target));
    file.followed = take;
    if (!take)
        file.directory.reset();
    out.push(std::move(file));
}

// Subdirectories of one directory entered ahead of the walk, and the
// threads that enter them: enough to keep a disk busy with a few reads.
constexpr std::size_t LISTED_AHEAD = 8;
constexpr unsigned LISTING_THREADS = 4;

folder_request request_for(const open_level &level, const listed_entry &entry)
{
    std::string name(level.listed.name(entry));
    return {joined(level.path, name), level.opened, std::move(name), entry.inode};
}

// Asks for the next subdirectories of `level` that the walk will enter, up
// to LISTED_AHEAD of them at a time.
void ask_ahead(open_level &level, lister &ahead)
{
    while (level.ahead < LISTED_AHEAD && level.asked < level.listed.entries.size()) {
        const listed_entry &entry = level.listed.entries[level.asked++];
        if (level.listed.key(entry).back() == DIRECTORY_MARK) {
            ahead.ask(request_for(level, entry));
            ++level.ahead;
        }
    }
}

// A folder as the walk enters it; its error goes out first.
entered_folder reported(const std::string &path, entered_folder entered, input_feed &out)
{
    if (entered.listed.error != 0)
        out.push(failed_input(path, "cannot read directory: " + walk_error_text(entered.listed.error)));
    return entered;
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
        entered_folder entered = reported(root_, enter_named(root_), out);
        if (entered.opened) {
            levels_.push_back({root_, std::move(entered.opened), std::move(entered.listed)});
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
        if (level.listed.key(entry).back() == DIRECTORY_MARK) {
            folder_request request = request_for(level, entry);
            if (level.next <= level.asked)
                --level.ahead;
            ask_ahead(level, ahead_);
            // What was found so far can be worked on while this one is read.
            out.flush();
            entered_folder entered = reported(request.path, ahead_.take(request), out);
            if (!entered.opened || (skip_ && entered.opened->id == *skip_))
                return;
            levels_.push_back(
                {std::move(request.path), std::move(entered.opened), std::move(entered.listed)});
            ask_ahead(levels_.back(), ahead_);
            return;
        }
        std::string path = joined(level.path, level.listed.key(entry));
        if (entry.link)
            take_link(std::move(path), root_, follow_links_, levels_, out);
        else
            out.push(found_in(level, std::move(path), root_, false, {level.opened->id.device, entry.inode}));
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
    bool hint_walk;
    std::optional<file_id> skip;
    std::size_t next_argument = 0;
    std::unique_ptr<directory_walk> walk;
};

input_finder::input_finder(std::vector<std::string> arguments, bool recursive, bool follow_links,
                           std::optional<file_id> skip, bool hint_walk)
    // The output directory is left out where a walk meets it.
    : state_(new state{std::move(arguments), recursive, follow_links, hint_walk, skip, 0, {}})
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
                out.push(
                    failed_input(argument, s.hint_walk ? "is a directory; -r walks it" : "is a directory"));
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
