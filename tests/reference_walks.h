// The straightforward walks that exif_read and exif_strip once made: every
// pointer entry walks its directory again and every range is zeroed byte by
// byte. Kept as the reference that the library's walks are compared with.
#pragma once

#include "extract.h"

#include <cstdint>
#include <span>

namespace reference {

// What read_exif_info gives, walked entry by entry.
velmora::exif_outcome read_exif_info_walk(velmora::byte_span tiff, velmora::exif_info &info);

// What blank_exif_tiff zeroes, each range as it is met.
void blank_exif_tiff_walk(velmora::byte_span tiff, std::span<std::uint8_t> out, int mode);

} // namespace reference
