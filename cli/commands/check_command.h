// velmora-exif check: one JSON line per file with every position, place,
// device name and serial number still in it.
#pragma once

#include "run/file_command.h"

namespace tool {

// 0 when no file holds anything, 1 when one does, 2 when one could not be checked.
int run_check(const file_command &command);

} // namespace tool
