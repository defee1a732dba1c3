// Reading JPEG markers one at a time: what lies at a position, out of the
// bytes a caller holds of the file, which may be the whole file or a window
// of it.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <optional>

namespace velmora {

inline constexpr std::uint8_t JPEG_MARKER = 0xFF;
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

// What lies at `pos` of the file. Reads at most the four bytes of a marker
// and its length field; need_more names no other bytes than those. A
// segment that runs past the end of the file comes back with `whole` false,
// so that a caller may still take the bytes present.
jpeg_marker jpeg_read_marker(const file_window &window, std::uint64_t pos,
                             jpeg_fill_rule fill = jpeg_fill_rule::as_segment);

// The bytes of a segment or a marker, when the window holds all of them.
std::optional<byte_span> jpeg_marker_bytes(const file_window &window, const jpeg_marker &marker);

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
bool jpeg_is_exif_segment(const file_window &window, const jpeg_marker &marker);

// Where the TIFF block of the EXIF segment `marker` lies in the file: from
// EXIF_TIFF_START on, as far as its length declares or the file goes.
file_range exif_tiff_range(const jpeg_marker &marker, std::uint64_t file_size);

} // namespace velmora
