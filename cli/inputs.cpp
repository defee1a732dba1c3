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
void take_link(const std::string &path, const std::string &root, bool follow_links,
               const std::vector<file_id> &ancestors, std::vector<input> &files, std::vector<input> &errors)
{
    std::error_code error;
    const fs::file_status target = fs::status(path, error);
    if (error && (follow_links || error.value() == ELOOP)) {
        errors.push_back(failed_input(path, error.message()));
        return;
    }
    if (fs::is_directory(target)) {
        const std::optional<file_id> id = id_of(path);
        if (id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) {
            errors.push_back(failed_input(path, "symbolic link loop, back to a directory above it"));
            return;
        }
    }
    const bool take = follow_links && fs::is_regular_file(target);
    files.push_back(input{path, relative_to(root, path), true, !take, {}});
}

// An entry's type as its directory gives it, or by lstat where it does not.
fs::file_type entry_type(const struct dirent &entry, const std::string &path)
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
    if (::lstat(path.c_str(), &status) != 0)
        return fs::file_type::none;
    return S_ISREG(status.st_mode)   ? fs::file_type::regular
           : S_ISDIR(status.st_mode) ? fs::file_type::directory
           : S_ISLNK(status.st_mode) ? fs::file_type::symlink
                                     : fs::file_type::unknown;
}

struct directory_closer {
    void operator()(DIR *directory) const { ::closedir(directory); }
};

// The path of `name` in the directory `directory`, joined as a path's / joins.
std::string joined(const std::string &directory, const char *name)
{
    return directory.empty() || directory.back() == '/' ? directory + name : directory + '/' + name;
}

// The regular files below `root` and the errors met on the way. Entries are
// read with readdir, their types from the directory: a walk visits many
// files and stats none of them.
void walk(const std::string &root, bool follow_links, const fs::path &skip, std::vector<input> &out)
{
    std::vector<input> files;
    std::vector<input> errors;
    std::vector<pending_directory> pending;
    // The output directory is left out where a walk meets it.
    const std::optional<file_id> skip_id = skip.empty() ? std::nullopt : id_of(skip);
    if (const std::optional<file_id> id = id_of(root))
        pending.push_back({root, {*id}});
    while (!pending.empty()) {
        const pending_directory directory = std::move(pending.back());
        pending.pop_back();
        const std::string &here = directory.path.native();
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
            const std::string path = joined(here, entry->d_name);
            switch (entry_type(*entry, path)) {
            case fs::file_type::symlink:
                take_link(path, root, follow_links, directory.ancestors, files, errors);
                break;
            case fs::file_type::directory: {
                const std::optional<file_id> id = id_of(path);
                if (!id || (skip_id && *id == *skip_id))
                    break;
                std::vector<file_id> ancestors = directory.ancestors;
                ancestors.push_back(*id);
                pending.push_back({path, std::move(ancestors)});
                break;
            }
            case fs::file_type::regular:
                files.push_back(input{path, relative_to(root, path), true, false, {}});
                break;
            default:
                break;
            }
        }
        if (error != 0)
            errors.push_back(
                failed_input(here, "cannot read directory: " + std::generic_category().message(error)));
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
