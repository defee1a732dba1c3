// The JPEG pass of a strip: every segment up to the scan, EXIF segments left
// out or blanked by the mode, the rest kept.
#pragma once

#include "file_io.h"
#include "pass_output.h"

namespace velmora {

// The pass from SOI to its end. True when it came to a normal end; what it
// kept before a fault is in `out` all the same.
bool walk_jpeg(byte_reader &file, int mode, pass_output &out);

} // namespace velmora
