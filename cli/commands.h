// The commands of the tool, each over the files that its arguments name.
#pragma once

#include "velmora_exif.h"

#include "privacy/private_copy.h"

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
};

struct strip_command : file_command {
    int mode = EXIF_STRIP_ALL;
    bool in_place = false;
    std::string output_dir;
    privacy::strip_extras extras;
};

// Each returns the exit status.
int run_read(const file_command &command);
int run_has_gps(const file_command &command);
int run_supported(const file_command &command);
// `command` holds SOURCE and DESTINATION, or the files for --in-place or --output-dir.
int run_strip(const strip_command &command);

} // namespace tool
