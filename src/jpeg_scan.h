// Walking JPEG marker segments to the first EXIF APP1 segment.
#pragma once

#include "bytes.h"
#include "file_io.h"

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

// "Exif" and two zero bytes, right after the APP1 length field.
inline constexpr std::uint8_t EXIF_IDENTIFIER[] = {0x45, 0x78, 0x69, 0x66, 0x00, 0x00};
// An EXIF APP1 length field counts itself and the identifier at least.
inline constexpr std::uint16_t EXIF_MIN_SEGMENT_LENGTH = 8;
// From the segment's FF to the first byte of its TIFF block.
inline constexpr std::uint64_t EXIF_TIFF_START = 10;

// RSTn, TEM and 00: two marker bytes with no length field.
constexpr bool jpeg_is_standalone(std::uint8_t code)
{
    return (code >= 0xD0 && code <= 0xD7) || code == 0x00 || code == 0x01;
}

// True when the segment at `pos`, of length field `length`, is an EXIF APP1
// segment whose identifier lies within `file`.
bool jpeg_is_exif_segment(byte_span file, std::uint64_t pos, std::uint8_t code, std::uint16_t length);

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
