// Reading JPEG markers one at a time: what lies at a position, out of the
// bytes a caller holds of the file, which may be the whole file or a window
// of it.
#pragma once

#include "bytes.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velmora {

inline constexpr std::uint8_t JPEG_MARKER = 0xFF;
inline constexpr std::uint8_t JPEG_SOI = 0xD8;
inline constexpr std::uint8_t JPEG_EOI = 0xD9;
inline constexpr std::uint8_t JPEG_SOS = 0xDA;
inline constexpr std::uint8_t JPEG_APP1 = 0xE1;

inline constexpr std::uint64_t JPEG_SEGMENT_HEADER_SIZE = 4; // marker and length field
inline constexpr std::uint64_t JPEG_MARKER_SIZE = 2;
// The length field counts itself.
inline constexpr std::uint16_t JPEG_MIN_SEGMENT_LENGTH = 2;

// RSTn, TEM and 00: two marker bytes with no length field.
constexpr bool jpeg_is_standalone(std::uint8_t code)
{
    return (code >= 0xD0 && code <= 0xD7) || code == 0x00 || code == 0x01;
}

// How a marker whose code byte is FF reads. The library's exports read it as
// a segment coded FF, with a length field, and must keep reading it so;
// decoders take it as a fill byte before the marker's code.
enum class jpeg_fill_rule { as_segment, skip };

enum class jpeg_piece {
    segment,    // a marker with a length field: `size` is 2 + the length
    standalone, // two marker bytes, no length field
    fill,       // one FF before another (under jpeg_fill_rule::skip)
    scan,       // SOS: the entropy-coded data starts here
    end,        // EOI
    not_marker, // the byte at the position is not FF
    bad_length, // a length field below 2
    cut_short,  // the file ends inside the marker or its length field
    file_end,   // fewer than two bytes of the file are left
    need_more,  // the file goes on but the bytes held end first
};

struct jpeg_marker {
    jpeg_piece piece;
    std::uint8_t code = 0;
    std::uint64_t pos = 0;  // of the marker's first byte, in the file
    std::uint64_t size = 0; // bytes from `pos` that the piece declares
    bool whole = false;     // a segment: all `size` bytes lie within the file
};

// What lies at `pos` of the file, whose window lies within it. Reads at
// most the four bytes of a marker and its length field; need_more names no
// other bytes than those. A segment that runs past the end of the file comes
// back with `whole` false, so that a caller may still take the bytes
// present. Inline: the walks call it for every marker they pass.
inline jpeg_marker jpeg_read_marker(const file_window &window, std::uint64_t pos,
                                    jpeg_fill_rule fill = jpeg_fill_rule::as_segment)
{
    const std::uint64_t size = window.file_size;
    // The common case, tested once: the window holds the marker and its
    // length field, so the file does too.
    const bool header_held = window.holds(pos, JPEG_SEGMENT_HEADER_SIZE);
    if (!header_held) {
        if (!fits(size, pos, JPEG_MARKER_SIZE))
            return {jpeg_piece::file_end, 0, pos, pos < size ? size - pos : 0};
        if (!window.holds(pos, JPEG_MARKER_SIZE))
            return {jpeg_piece::need_more, 0, pos, JPEG_MARKER_SIZE};
    }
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
    if (!header_held) {
        if (!fits(size, pos, JPEG_SEGMENT_HEADER_SIZE))
            return {jpeg_piece::cut_short, code, pos, size - pos};
        return {jpeg_piece::need_more, code, pos, JPEG_SEGMENT_HEADER_SIZE};
    }
    const std::uint16_t length = read_be16(window.at(pos, JPEG_SEGMENT_HEADER_SIZE), JPEG_MARKER_SIZE);
    if (length < JPEG_MIN_SEGMENT_LENGTH)
        return {jpeg_piece::bad_length, code, pos, JPEG_SEGMENT_HEADER_SIZE};
    const std::uint64_t extent = JPEG_MARKER_SIZE + std::uint64_t{length};
    return {jpeg_piece::segment, code, pos, extent, fits(size, pos, extent)};
}

// The bytes of a segment or a marker, when the window holds all of them.
inline std::optional<byte_span> jpeg_marker_bytes(const file_window &window, const jpeg_marker &marker)
{
    if ((marker.piece == jpeg_piece::segment && !marker.whole) || !window.holds(marker.pos, marker.size))
        return std::nullopt;
    return window.at(marker.pos, marker.size);
}

// "Exif" and two zero bytes, right after the APP1 length field.
inline constexpr std::uint8_t EXIF_IDENTIFIER[] = {0x45, 0x78, 0x69, 0x66, 0x00, 0x00};
// An EXIF APP1 length field counts itself and the identifier at least.
inline constexpr std::uint16_t EXIF_MIN_SEGMENT_LENGTH = 8;
// From the segment's FF to the first byte of its TIFF block.
inline constexpr std::uint64_t EXIF_TIFF_START = 10;

// True when the segment at `pos`, of length field `length`, is an EXIF APP1
// segment whose identifier lies within `file`.
bool jpeg_is_exif_segment(byte_span file, std::uint64_t pos, std::uint8_t code, std::uint16_t length);

// The same for a segment that jpeg_read_marker gave, out of the window.
// Inline, so that a marker passed here stays in registers.
inline bool jpeg_is_exif_segment(const file_window &window, const jpeg_marker &marker)
{
    return marker.piece == jpeg_piece::segment && marker.pos >= window.origin &&
           jpeg_is_exif_segment(window.bytes, marker.pos - window.origin, marker.code,
                                static_cast<std::uint16_t>(marker.size - JPEG_MARKER_SIZE));
}

// Where the TIFF block of the EXIF segment `marker` lies in the file: from
// EXIF_TIFF_START on, as far as its length declares or the file goes.
inline file_range exif_tiff_range(const jpeg_marker &marker, std::uint64_t file_size)
{
    if (marker.size < EXIF_TIFF_START || !fits(file_size, marker.pos, EXIF_TIFF_START))
        return {file_size, 0};
    const std::uint64_t offset = marker.pos + EXIF_TIFF_START;
    return {offset, std::min(marker.size - EXIF_TIFF_START, file_size - offset)};
}

} // namespace velmora
