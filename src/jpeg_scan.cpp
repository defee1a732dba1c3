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

std::optional<byte_span> jpeg_find_exif(byte_span file)
{
    std::uint64_t pos = 2;
    // Four bytes must be present at every marker position, even for a
    // standalone or end marker.
    while (fits(file.size(), pos, 4) && file[pos] == JPEG_MARKER) {
        const std::uint8_t code = file[pos + 1];
        if (jpeg_is_standalone(code)) {
            pos += 2;
            continue;
        }
        if (code == JPEG_EOI || code == JPEG_SOS)
            break;
        const std::uint16_t length = read_be16(file, pos + 2);
        if (length < 2)
            break;
        if (jpeg_is_exif_segment(file, pos, code, length)) {
            const std::uint64_t start = pos + EXIF_TIFF_START;
            const std::uint64_t declared = length - EXIF_MIN_SEGMENT_LENGTH;
            const std::uint64_t present = file.size() - start;
            return file.subspan(start, std::min(declared, present));
        }
        pos += 2 + std::uint64_t{length};
    }
    return std::nullopt;
}

} // namespace velmora
