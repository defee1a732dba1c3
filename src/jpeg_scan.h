// Walking JPEG marker segments to the first EXIF APP1 segment.
#pragma once

#include "bytes.h"
#include "file_io.h"
#include "jpeg_segments.h"

#include <cstdint>
#include <optional>

namespace velmora {

enum class exif_search_outcome { found, absent, unreadable };

struct exif_search {
    exif_search_outcome outcome = exif_search_outcome::absent;
    byte_span tiff; // when found; valid until `file` is read again
};

// The TIFF block of the first EXIF APP1 segment before SOS or EOI. A segment
// that runs past the end of the file gives the bytes present. Reads only the
// marker positions, the APP1 identifiers and the block; unreadable when one
// of those reads fails.
exif_search jpeg_find_exif(byte_reader &file);

// The same over bytes in memory: the block, or nothing.
std::optional<byte_span> jpeg_find_exif(byte_span file);

} // namespace velmora
