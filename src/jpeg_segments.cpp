/*
 * Recognises an EXIF segment from its code, length and identifier.
 */
#include "jpeg_segments.h"

#include <algorithm>

namespace velmora {

bool jpeg_is_exif_segment(byte_span file, std::uint64_t pos, std::uint8_t code, std::uint16_t length)
{
    // The bounds test precedes subspan, whose offset must lie within file.
    return code == JPEG_APP1 && length >= EXIF_MIN_SEGMENT_LENGTH &&
           fits(file.size(), pos, EXIF_TIFF_START) &&
           begins_with(file.subspan(pos + JPEG_SEGMENT_HEADER_SIZE), EXIF_IDENTIFIER);
}

} // namespace velmora
