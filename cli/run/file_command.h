// What every command over files is given: its files, how to walk them and
// how many at once.
#pragma once

#include <string>
#include <vector>

namespace tool {

// Beyond this, more threads only contend for the disk.
inline constexpr unsigned MAX_JOBS = 256;

struct file_command {
    std::vector<std::string> files;
    bool recursive = false;
    // Walks take symbolic links to files as the files they name.
    bool follow_symlinks = false;
    unsigned jobs = 1;
    bool quiet = false;
    // The command has -r, which a directory argument without it is pointed to.
    bool offers_walk = true;
};

} // namespace tool
