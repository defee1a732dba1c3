#include "inputs.h"

#include "listing.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tool {
namespace {

input failed_input(const std::string &path, const std::string &reason)
{
    return input{path, {}, false, false, path + ": " + reason};
}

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

// The regular files below `root` and the errors met on the way, depth
// first, each directory's entries in sorted order: the order of sorting
// every path, found one directory at a time.
void walk(const std::string &root, bool follow_links, const std::optional<file_id> &skip, input_feed &out)
{
    std::vector<open_level> levels;
    lister ahead(LISTING_THREADS);
    if (const std::optional<file_id> id = id_of(root)) {
        levels.push_back({root, *id, enter(root, ahead, out)});
        ask_ahead(levels.back(), ahead);
    }
    while (!levels.empty() && !out.cancelled()) {
        open_level &level = levels.back();
        if (level.next == level.listed.entries.size()) {
            levels.pop_back();
            continue;
        }
        const listed_entry &entry = level.listed.entries[level.next++];
        const std::string_view key = level.listed.key(entry);
        if (key.back() == DIRECTORY_MARK) {
            std::string path = joined(level.path, key.substr(0, key.size() - 1));
            if (level.next <= level.asked)
                --level.ahead;
            ask_ahead(level, ahead);
            const std::optional<file_id> id = id_of(path);
            if (!id || (skip && *id == *skip))
                continue;
            listing listed = enter(path, ahead, out);
            levels.push_back({std::move(path), *id, std::move(listed)});
            ask_ahead(levels.back(), ahead);
            continue;
        }
        std::string path = joined(level.path, key);
        if (entry.link) {
            take_link(path, root, follow_links, levels, out);
            continue;
        }
        out.push(walked_file(std::move(path), root, false));
    }
}

} // namespace

void input_feed::push(input file)
{
    if (closed_.load())
        return;
    const std::size_t index = appended_;
    const bool last = index + 1 == items_.CAPACITY;
    if (last)
        file = failed_input(file.path, "the walk stops here: a run takes at most " +
                                           std::to_string(items_.CAPACITY - 1) + " files");
    else if (prepare)
        prepare(file);
    items_.at(index) = std::move(file);
    appended_ = index + 1;
    if (last || appended_ - published_.load(std::memory_order_relaxed) >= BATCH)
        publish(appended_, last);
}

void input_feed::flush()
{
    if (appended_ != published_.load(std::memory_order_relaxed))
        publish(appended_, false);
}

void input_feed::close()
{
    publish(appended_, true);
}

// The waiting side counts itself in before it looks at the count again, and
// this side looks at the waiters after storing the count, both in one total
// order: either the waiter sees the new count or it is woken.
void input_feed::publish(std::size_t count, bool last)
{
    published_.store(count);
    if (last) {
        closed_.store(true);
        cancelled_.store(true);
    }
    if (waiting_.load() != 0) {
        {
            const std::lock_guard<std::mutex> held(lock_);
        }
        grown_.notify_all();
    }
}

const input *input_feed::wait(std::size_t index)
{
    if (index < published_.load())
        return &items_.at(index);
    std::unique_lock<std::mutex> held(lock_);
    waiting_.fetch_add(1);
    grown_.wait(held, [&] { return index < published_.load() || closed_.load(); });
    waiting_.fetch_sub(1);
    return index < published_.load() ? &items_.at(index) : nullptr;
}

void collect_inputs(const std::vector<std::string> &arguments, bool recursive, bool follow_links,
                    const fs::path &skip, input_feed &out)
{
    // The output directory is left out where a walk meets it.
    const std::optional<file_id> skip_id = skip.empty() ? std::nullopt : id_of(skip);
    for (const std::string &argument : arguments) {
        if (out.cancelled())
            break;
        if (argument == STANDARD_INPUT) {
            out.push(input{argument, argument, false, false, {}, true});
            continue;
        }
        std::error_code error;
        const fs::file_status status = fs::status(argument, error);
        if (fs::is_directory(status)) {
            if (recursive)
                walk(argument, follow_links, skip_id, out);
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
    out.close();
}

} // namespace tool
