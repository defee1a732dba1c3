#include "inputs.h"

#include "safe_replace.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <dirent.h>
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

// An entry of a directory: its name, with '/' after it for a directory, so
// that it sorts where its paths do among its neighbours', kept in one block
// of names per directory.
struct listed_entry {
    std::size_t start;
    std::size_t length;
    bool link;
};

struct listing {
    std::string names;
    std::vector<listed_entry> entries;

    std::string_view key(const listed_entry &entry) const
    {
        return std::string_view(names).substr(entry.start, entry.length);
    }
};

// A directory the walk is in: its entries sorted, and the next to visit.
struct open_level {
    std::string path;
    file_id id;
    listing listed;
    std::size_t next = 0;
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

// The path of `name` in the directory `directory`, joined as a path's / joins.
std::string joined(const std::string &directory, std::string_view name)
{
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

// An entry's type as its directory gives it, or by lstat where it does not.
fs::file_type entry_type(const struct dirent &entry, const std::string &directory)
{
    switch (entry.d_type) {
    case DT_REG:
        return fs::file_type::regular;
    case DT_DIR:
        return fs::file_type::directory;
    case DT_LNK:
        return fs::file_type::symlink;
    case DT_UNKNOWN:
        break;
    default:
        return fs::file_type::unknown;
    }
    struct stat status {};
    if (::lstat(joined(directory, entry.d_name).c_str(), &status) != 0)
        return fs::file_type::none;
    return S_ISREG(status.st_mode)   ? fs::file_type::regular
           : S_ISDIR(status.st_mode) ? fs::file_type::directory
           : S_ISLNK(status.st_mode) ? fs::file_type::symlink
                                     : fs::file_type::unknown;
}

struct directory_closer {
    void operator()(DIR *directory) const { ::closedir(directory); }
};

constexpr char DIRECTORY_MARK = '/';

// The entries of a directory that a walk visits, sorted. Types come from
// the directory: a walk visits many files and stats none of them.
listing list_directory(const std::string &here, input_feed &out)
{
    // What was found so far can be worked on while this one is read.
    out.flush();
    listing listed;
    const auto add = [&listed](std::string_view name, bool directory, bool link) {
        const std::size_t start = listed.names.size();
        listed.names.append(name);
        if (directory)
            listed.names.push_back(DIRECTORY_MARK);
        listed.entries.push_back({start, listed.names.size() - start, link});
    };
    const std::unique_ptr<DIR, directory_closer> listing(::opendir(here.c_str()));
    int error = listing ? 0 : errno;
    while (listing) {
        errno = 0;
        const struct dirent *entry = ::readdir(listing.get());
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || velmora::is_temp_name(name))
            continue;
        switch (entry_type(*entry, here)) {
        case fs::file_type::directory:
            add(name, true, false);
            break;
        case fs::file_type::regular:
            add(name, false, false);
            break;
        case fs::file_type::symlink:
            add(name, false, true);
            break;
        default:
            break;
        }
    }
    if (error != 0)
        out.push(failed_input(here, "cannot read directory: " + std::generic_category().message(error)));
    std::sort(
        listed.entries.begin(), listed.entries.end(),
        [&listed](const listed_entry &a, const listed_entry &b) { return listed.key(a) < listed.key(b); });
    return listed;
}

// The regular files below `root` and the errors met on the way, depth
// first, each directory's entries in sorted order: the order of sorting
// every path, found one directory at a time.
void walk(const std::string &root, bool follow_links, const std::optional<file_id> &skip, input_feed &out)
{
    std::vector<open_level> levels;
    if (const std::optional<file_id> id = id_of(root))
        levels.push_back({root, *id, list_directory(root, out)});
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
            const std::optional<file_id> id = id_of(path);
            if (!id || (skip && *id == *skip))
                continue;
            listing listed = list_directory(path, out);
            levels.push_back({std::move(path), *id, std::move(listed)});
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
