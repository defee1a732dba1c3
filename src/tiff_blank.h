// Blanking the entries of an EXIF segment's TIFF block that a strip mode
// removes, in place, so that the segment keeps its length.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <span>

namespace velmora {

// Zeroes in `out`, a same-sized copy of the TIFF block `tiff`, the IFD0
// entries that `mode` removes and what the GPS pointer and, under
// EXIF_STRIP_GPS_AND_DEVICE, the device texts point to. Every test reads
// `tiff`, so what one zeroing overlaps cannot change what another finds. A
// block that fails the header or IFD0 bounds leaves `out` unchanged. The
// work is linear in the block's size, however its directories overlap;
// false, with `out` unchanged, only when memory for it is short.
bool blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode);

} // namespace velmora
