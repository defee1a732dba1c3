// Whether IFD0 of a JPEG file's first EXIF segment holds a GPS pointer.
#pragma once

#include "bytes.h"
#include "file_io.h"

namespace velmora {

// 1 when the IFD0 of the TIFF block has an entry tagged as the GPS pointer,
// 0 when it has none or the block cannot be used.
int tiff_has_gps_pointer(byte_span tiff);

// exif_has_gps's answer for an opened file: -1 when it is not a JPEG file or
// a read fails.
int jpeg_has_gps(byte_reader &file);

} // namespace velmora
