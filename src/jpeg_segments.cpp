#include "jpeg_segments.h"

#include <algorithm>

namespace velmora {

jpeg_marker jpeg_read_marker(const file_window &window, std::uint64_t pos, jpeg_fill_rule fill)
{
    const std::uint64_t size = window.file_size;
    if (!fits(size, pos, JPEG_MARKER_SIZE))
        return {jpeg_piece::file_end, 0, pos, pos < size ? size - pos : 0};
    if (!window.holds(pos, JPEG_MARKER_SIZE))
        return {jpeg_piece::need_more, 0, pos, JPEG_MARKER_SIZE};
    const byte_span marker = window.at(pos, JPEG_MARKER_SIZE);
    if (marker[0] != JPEG_MARKER)
        return {jpeg_piece::not_marker, 0, pos, 0};
    const std::uint8_t code = marker[1];
    if (code == JPEG_MARKER && fill == jpeg_fill_rule::skip)
        return {jpeg_piece::fill, code, pos, 1};
    if (jpeg_is_standalone(code))
        return {jpeg_piece::standalone, code, pos, JPEG_MARKER_SIZE};
    if (code == JPEG_EOI)
        return {jpeg_piece::end, code, pos, JPEG_MARKER_SIZE};
    if (code == JPEG_SOS)
        return {jpeg_piece::scan, code, pos, size - pos};
    if (!fits(size, pos, JPEG_SEGMENT_HEADER_SIZE))
        return {jpeg_piece::cut_short, code, pos, size - pos};
    if (!window.holds(pos, JPEG_SEGMENT_HEADER_SIZE))
        return {jpeg_piece::need_more, code, pos, JPEG_SEGMENT_HEADER_SIZE};
    const std::uint16_t length = read_be16(window.at(pos, JPEG_SEGMENT_HEADER_SIZE), JPEG_MARKER_SIZE);
    if (length < JPEG_MIN_SEGMENT_LENGTH)
        return {jpeg_piece::bad_length, code, pos, JPEG_SEGMENT_HEADER_SIZE};
    const std::uint64_t extent = JPEG_MARKER_SIZE + std::uint64_t{length};
    return {jpeg_piece::segment, code, pos, extent, fits(size, pos, extent)};
}

std::optional<byte_span> jpeg_marker_bytes(const file_window &window, const jpeg_marker &marker)
{
    if ((marker.piece == jpeg_piece::segment && !marker.whole) || !window.holds(marker.pos, marker.size))
        return std::nullopt;
    return window.at(marker.pos, marker.size);
}

bool jpeg_is_exif_segment(byte_span file, std::uint64_t pos, std::uint8_t code, std::uint16_t length)
{
    return code == JPEG_APP1 && length >= EXIF_MIN_SEGMENT_LENGTH &&
           fits(file.size(), pos, EXIF_TIFF_START) &&
           begins_with(file.subspan(pos + JPEG_SEGMENT_HEADER_SIZE), EXIF_IDENTIFIER);
}

bool jpeg_is_exif_segment(const file_window &window, const jpeg_marker &marker)
{
    return marker.piece == jpeg_piece::segment && marker.pos >= window.origin &&
           jpeg_is_exif_segment(window.bytes, marker.pos - window.origin, marker.code,
                                static_cast<std::uint16_t>(marker.size - JPEG_MARKER_SIZE));
}

file_range exif_tiff_range(const jpeg_marker &marker, std::uint64_t file_size)
{
    if (marker.size < EXIF_TIFF_START || !fits(file_size, marker.pos, EXIF_TIFF_START))
        return {file_size, 0};
    const std::uint64_t offset = marker.pos + EXIF_TIFF_START;
    return {offset, std::min(marker.size - EXIF_TIFF_START, file_size - offset)};
}

} // namespace velmora
