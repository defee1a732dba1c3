// Writing copies of JPEG and PNG files with their metadata removed: the
// container's pass into the destination, or into a file that replaces it.
#pragma once

#include "file_io.h"

namespace velmora {

// exif_strip: 0 when the stripped copy of `source` was written whole to
// `destination`, -1 otherwise. When both name the same file it is replaced
// only on success.
int strip_file(const char *source, const char *destination, int mode);

// strip_file's work once the mode and destination have passed and `source`
// is open as `file`.
int strip_reader(byte_reader &file, const char *source, const char *destination, int mode);

} // namespace velmora
