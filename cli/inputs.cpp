#include "inputs.h"

#include "safe_replace.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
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

bool is_skipped(const fs::path &directory, const fs::path &skip)
{
    std::error_code error;
    return !skip.empty() && fs::equivalent(directory, skip, error);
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

struct pending_directory {
    fs::path path;
    // The directories from the root down to this one, itself included.
    std::vector<file_id> ancestors;
};

// Where `path`, found by walking `root`, lies below it: the part after the
// root's name, which a walk made by appending names to it; the general rule
// only where the root's name ends oddly.
fs::path relative_to(const std::string &root, const std::string &path)
{
    const bool joined = path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
                        !root.empty() && root.back() != '/' && root.back() != '.' && path[root.size()] == '/';
    return joined ? fs::path(path.substr(root.size() + 1)) : fs::path(path).lexically_relative(root);
}

// What a walk makes of a symbolic link: a file to take, a link to skip, or
// an error (a loop back into the walk, a target that cannot be resolved).
void take_link(const fs::directory_entry &entry, const std::string &root, bool follow_links,
               const std::vector<file_id> &ancestors, std::vector<input> &files, std::vector<input> &errors)
{
    const std::string path = entry.path().string();
    std::error_code error;
    const fs::file_status target = fs::status(entry.path(), error);
    if (error && (follow_links || error.value() == ELOOP)) {
        errors.push_back(failed_input(path, error.message()));
        return;
    }
    if (fs::is_directory(target)) {
        const std::optional<file_id> id = id_of(entry.path());
        if (id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) {
            errors.push_back(failed_input(path, "symbolic link loop, back to a directory above it"));
            return;
        }
    }
    const bool take = follow_links && fs::is_regular_file(target);
    files.push_back(input{path, relative_to(root, path), true, !take, {}});
}

// The regular files below `root` and the errors met on the way.
void walk(const std::string &root, bool follow_links, const fs::path &skip, std::vector<input> &out)
{
    std::vector<input> files;
    std::vector<input> errors;
    std::vector<pending_directory> pending;
    if (const std::optional<file_id> id = id_of(root))
        pending.push_back({root, {*id}});
    while (!pending.empty()) {
        const pending_directory directory = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(directory.path, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code ignored;
            const std::string &path = it->path().native();
            const std::size_t slash = path.rfind('/');
            if (velmora::is_temp_name(
                    std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1)))
                continue;
            if (it->is_symlink(ignored)) {
                take_link(*it, root, follow_links, directory.ancestors, files, errors);
            } else if (it->is_directory(ignored)) {
                const std::optional<file_id> id = id_of(it->path());
                if (is_skipped(it->path(), skip) || !id)
                    continue;
                std::vector<file_id> ancestors = directory.ancestors;
                ancestors.push_back(*id);
                pending.push_back({it->path(), std::move(ancestors)});
            } else if (it->is_regular_file(ignored)) {
                files.push_back(input{path, relative_to(root, path), true, false, {}});
            }
        }
        if (error)
            errors.push_back(
                failed_input(directory.path.string(), "cannot read directory: " + error.message()));
    }
    std::sort(files.begin(), files.end(), [](const input &a, const input &b) { return a.path < b.path; });
    out.insert(out.end(), std::make_move_iterator(errors.begin()), std::make_move_iterator(errors.end()));
    out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

} // namespace

std::vector<input> collect_inputs(const std::vector<std::string> &arguments, bool recursive,
                                  bool follow_links, const fs::path &skip)
{
    std::vector<input> inputs;
    for (const std::string &argument : arguments) {
        if (argument == STANDARD_INPUT) {
            inputs.push_back(input{argument, argument, false, false, {}, true});
            continue;
        }
        std::error_code error;
        const fs::file_status status = fs::status(argument, error);
        if (fs::is_directory(status)) {
            if (recursive)
                walk(argument, follow_links, skip, inputs);
            else
                inputs.push_back(failed_input(argument, "is a directory"));
        } else if (fs::exists(status) && !fs::is_regular_file(status)) {
            // Opening a pipe or a device could block; the library wants files.
            inputs.push_back(failed_input(argument, "not a regular file"));
        } else {
            // Missing files go on to the command, which reports them as it does every failure.
            inputs.push_back(input{argument, fs::path(argument).filename(), false, false, {}});
        }
    }
    return inputs;
}

} // namespace tool
