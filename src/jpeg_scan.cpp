#include "jpeg_scan.h"

#include <algorithm>

namespace velmora {

exif_search jpeg_find_exif(byte_reader &file)
{
    constexpr exif_search unreadable{exif_search_outcome::unreadable, {}};
    const std::uint64_t size = file.size();
    std::uint64_t pos = JPEG_MARKER_SIZE;
    // Four bytes must be present at every marker position, even for a
    // standalone or end marker.
    while (fits(size, pos, JPEG_SEGMENT_HEADER_SIZE)) {
        // The markers are read out of the bytes in memory from pos on, or
        // else out of the next four.
        const std::uint64_t held = file.held(pos);
        const auto bytes = file.bytes(pos, std::max(held, JPEG_SEGMENT_HEADER_SIZE));
        if (!bytes)
            return unreadable;
        const file_window window{*bytes, pos, size};
        while (fits(size, pos, JPEG_SEGMENT_HEADER_SIZE)) {
            const jpeg_marker marker = jpeg_read_marker(window, pos);
            if (marker.piece == jpeg_piece::need_more)
                break;
            if (marker.piece == jpeg_piece::standalone) {
                pos += marker.size;
                continue;
            }
            if (marker.piece != jpeg_piece::segment)
                return {};
            if (marker.code == JPEG_APP1 && fits(size, pos, EXIF_TIFF_START)) {
                // A read may move the bytes in memory: the walk reads the
                // window again after it.
                const bool held_start = window.holds(pos, EXIF_TIFF_START);
                const auto start =
                    held_start ? window.at(pos, EXIF_TIFF_START) : file.bytes(pos, EXIF_TIFF_START);
                if (!start)
                    return unreadable;
                if (jpeg_is_exif_segment({*start, pos, size}, marker)) {
                    const file_range block = exif_tiff_range(marker, size);
                    const auto tiff = file.bytes(block.offset, block.size);
                    if (!tiff)
                        return unreadable;
                    return {exif_search_outcome::found, *tiff};
                }
                pos += marker.size;
                if (!held_start)
                    break;
                continue;
            }
            // A segment that runs past the end ends the walk at the loop's test.
            pos += marker.size;
        }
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
