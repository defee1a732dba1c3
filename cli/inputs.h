// Turning the file arguments of a command into the files it works on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tool {

struct input {
    std::string path;
    // Where it lies below its argument: the file name for a file argument,
    // the path below the directory for a file found by walking one.
    std::filesystem::path relative;
    // Found by walking a directory: taken only when its signature fits.
    bool walked = false;
    // A symbolic link met by a walk that does not follow links: skipped.
    bool link = false;
    // Set when the argument cannot be used at all; the message names it.
    std::string error;
    // "-": the bytes of standard input.
    bool standard_input = false;
};

// The argument that stands for standard input.
inline constexpr char STANDARD_INPUT[] = "-";

// The arguments in their order. With `recursive`, a directory argument stands
// for every regular file below it, sorted by path, without following
// symbolic links to directories, leaving out our temporary files and the
// directory `skip` (when it is not empty). Symbolic links are inputs to
// skip, or with `follow_links` the files they name; a link back to a
// directory the walk is in, and one that cannot be resolved while it is to
// be followed, are errors. A directory that cannot be read is an error, and
// the walk goes on beside it. Without `recursive`, a directory is an error.
// Arguments that are links are followed; "-" is standard input.
std::vector<input> collect_inputs(const std::vector<std::string> &arguments, bool recursive,
                                  bool follow_links, const std::filesystem::path &skip);

} // namespace tool
