#include "jpeg_scan.h"

#include <algorithm>

namespace velmora {

bool jpeg_is_exif_segment(byte_span file, std::uint64_t pos, std::uint8_t code, std::uint16_t length)
{
    return code == JPEG_APP1 && length >= EXIF_MIN_SEGMENT_LENGTH &&
           fits(file.size(), pos, EXIF_TIFF_START) &&
           std::equal(std::begin(EXIF_IDENTIFIER), std::end(EXIF_IDENTIFIER),
                      file.begin() + static_cast<std::ptrdiff_t>(pos + 4));
}

exif_search jpeg_find_exif(byte_reader &file)
{
    constexpr exif_search unreadable{exif_search_outcome::unreadable, {}};
    const std::uint64_t size = file.size();
    std::uint64_t pos = 2;
    // Four bytes must be present at every marker position, even for a
    // standalone or end marker.
    while (fits(size, pos, JPEG_SEGMENT_HEADER_SIZE)) {
        const auto header = file.bytes(pos, JPEG_SEGMENT_HEADER_SIZE);
        if (!header)
            return unreadable;
        if ((*header)[0] != JPEG_MARKER)
            break;
        const std::uint8_t code = (*header)[1];
        if (jpeg_is_standalone(code)) {
            pos += JPEG_MARKER_SIZE;
            continue;
        }
        if (code == JPEG_EOI || code == JPEG_SOS)
            break;
        const std::uint16_t length = read_be16(*header, 2);
        if (length < JPEG_MIN_SEGMENT_LENGTH)
            break;
        if (code == JPEG_APP1 && fits(size, pos, EXIF_TIFF_START)) {
            const auto start = file.bytes(pos, EXIF_TIFF_START);
            if (!start)
                return unreadable;
            if (jpeg_is_exif_segment(*start, 0, code, length)) {
                const std::uint64_t declared = length - EXIF_MIN_SEGMENT_LENGTH;
                const std::uint64_t present = size - (pos + EXIF_TIFF_START);
                const auto tiff = file.bytes(pos + EXIF_TIFF_START, std::min(declared, present));
                if (!tiff)
                    return unreadable;
                return {exif_search_outcome::found, *tiff};
            }
        }
        pos += 2 + std::uint64_t{length};
    }
    return {};
}

std::optional<byte_span> jpeg_find_exif(byte_span file)
{
    byte_reader reader(file);
    const exif_search found = jpeg_find_exif(reader);
    if (found.outcome != exif_search_outcome::found)
        return std::nullopt;
    return found.tiff;
}

} // namespace velmora
