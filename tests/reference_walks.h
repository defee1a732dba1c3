// The straightforward walks that exif_read and exif_strip once made: every
// pointer entry walks its directory again and every range is zeroed byte by
// byte. Kept as the reference that the library's walks are compared with.
#pragma once

#include "extract.h"

#include <cstdint>
#include <span>
#include <string>

namespace reference {

// What read_exif_info gives, walked entry by entry.
velmora::exif_outcome read_exif_info_walk(velmora::byte_span tiff, velmora::exif_info &info);

// What blank_exif_tiff zeroes, each range as it is met.
void blank_exif_tiff_walk(velmora::byte_span tiff, std::span<std::uint8_t> out, int mode);

// What differs between two records, or an empty string. Bytes of a text
// after its NUL are left from earlier texts and never read, so texts compare
// as the strings they hold; numbers compare bit for bit, so that -0.0 and
// 0.0 differ.
std::string record_difference(const velmora::exif_info &got, const velmora::exif_info &expected);

} // namespace reference
