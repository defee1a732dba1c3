// velmora-exif check: one JSON line per file with every position, place,
// device name and serial number still in it.
#pragma once

#include "run/file_command.h"

namespace tool {

struct check_command : file_command {
    // --only: a walk takes these formats alone and skips the others, rather
    // than listing every file it cannot read as unverified.
    bool only_jpeg = false;
    bool only_png = false;
};

// 0 when every file was read in full and none holds anything, 1 when one
// does, 3 when none does but one could not be read in full, 2 when one could
// not be checked.
int run_check(const check_command &command);

} // namespace tool
