// Whether IFD0 of a JPEG file's first EXIF segment holds a GPS pointer.
#pragma once

#include "bytes.h"

namespace velmora {

// 1 when the IFD0 of the TIFF block has an entry tagged as the GPS pointer,
// 0 when it has none or the block cannot be used.
int tiff_has_gps_pointer(byte_span tiff);

} // namespace velmora
