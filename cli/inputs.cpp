#include "inputs.h"

#include "safe_replace.h"

#include <algorithm>
#include <system_error>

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

// The regular files below `root`; a directory that cannot be read is an error
// of its own, and the walk goes on beside it.
void walk(const std::string &root, bool follow_links, const fs::path &skip, std::vector<input> &out)
{
    std::vector<input> files;
    std::vector<input> errors;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path directory = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(directory, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code ignored;
            if (velmora::is_temp_name(it->path().filename().string()))
                continue;
            const bool link = it->is_symlink(ignored);
            if (!link && it->is_directory(ignored)) {
                if (!is_skipped(it->path(), skip))
                    pending.push_back(it->path());
            } else if (link && !follow_links && !it->is_directory(ignored)) {
                files.push_back(
                    input{it->path().string(), it->path().lexically_relative(root), true, true, {}});
            } else if (it->is_regular_file(ignored)) {
                files.push_back(
                    input{it->path().string(), it->path().lexically_relative(root), true, false, {}});
            }
        }
        if (error)
            errors.push_back(failed_input(directory.string(), "cannot read directory: " + error.message()));
    }
    std::sort(files.begin(), files.end(), [](const input &a, const input &b) { return a.path < b.path; });
    out.insert(out.end(), errors.begin(), errors.end());
    out.insert(out.end(), files.begin(), files.end());
}

} // namespace

std::vector<input> collect_inputs(const std::vector<std::string> &arguments, bool recursive,
                                  bool follow_links, const fs::path &skip)
{
    std::vector<input> inputs;
    for (const std::string &argument : arguments) {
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
