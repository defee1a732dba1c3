// Writing copies of JPEG and PNG files with their metadata removed.
#pragma once

#include "bytes.h"
#include "file_io.h"

#include <cstdint>
#include <span>

namespace velmora {

// exif_strip: 0 when the stripped copy of `source` was written whole to
// `destination`, -1 otherwise. When both name the same file it is replaced
// only on success.
int strip_file(const char *source, const char *destination, int mode);

// strip_file's work once the mode and destination have passed and `source`
// is open as `file`.
int strip_reader(byte_reader &file, const char *source, const char *destination, int mode);

// Zeroes in `out`, a same-sized copy of the TIFF block `tiff`, the IFD0
// entries that `mode` removes and what the GPS pointer and, under
// EXIF_STRIP_GPS_AND_DEVICE, the device texts point to. Every test reads
// `tiff`, so what one zeroing overlaps cannot change what another finds. A
// block that fails the header or IFD0 bounds leaves `out` unchanged.
void blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode);

} // namespace velmora
