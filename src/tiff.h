// The TIFF block inside an EXIF segment: header, directories and the
// decoders of entry values, texts and GPS rationals.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace velmora {

inline constexpr std::uint64_t TIFF_HEADER_SIZE = 8;
inline constexpr std::uint16_t TIFF_MAGIC = 42;
inline constexpr std::uint64_t IFD_COUNT_SIZE = 2;
inline constexpr std::uint64_t IFD_ENTRY_SIZE = 12;
inline constexpr std::uint64_t IFD_LINK_SIZE = 4;

inline constexpr std::uint16_t TIFF_TYPE_BYTE = 1;
inline constexpr std::uint16_t TIFF_TYPE_SHORT = 3;
inline constexpr std::uint16_t TIFF_TYPE_RATIONAL = 5;
inline constexpr std::uint16_t TIFF_TYPE_UNDEFINED = 7;
inline constexpr std::uint64_t TIFF_RATIONAL_SIZE = 8;

inline constexpr std::uint16_t TAG_MAKE = 0x010F;
inline constexpr std::uint16_t TAG_MODEL = 0x0110;
inline constexpr std::uint16_t TAG_ORIENTATION = 0x0112;
inline constexpr std::uint16_t TAG_SOFTWARE = 0x0131;
inline constexpr std::uint16_t TAG_DATETIME = 0x0132;
inline constexpr std::uint16_t TAG_EXIF_POINTER = 0x8769;
inline constexpr std::uint16_t TAG_GPS_POINTER = 0x8825;
inline constexpr std::uint16_t TAG_PIXEL_X_DIMENSION = 0xA002;
inline constexpr std::uint16_t TAG_PIXEL_Y_DIMENSION = 0xA003;
inline constexpr std::uint16_t TAG_GPS_LATITUDE_REF = 1;
inline constexpr std::uint16_t TAG_GPS_LATITUDE = 2;
inline constexpr std::uint16_t TAG_GPS_LONGITUDE_REF = 3;
inline constexpr std::uint16_t TAG_GPS_LONGITUDE = 4;
inline constexpr std::uint16_t TAG_GPS_ALTITUDE_REF = 5;
inline constexpr std::uint16_t TAG_GPS_ALTITUDE = 6;

using ifd_entry_bytes = std::span<const std::uint8_t, IFD_ENTRY_SIZE>;

// How a reader judges the byte-order mark: `strict` accepts only "II" and
// "MM"; `lenient` reads every mark other than "MM" as little-endian.
enum class byte_order_rule { strict, lenient };

struct tiff_header {
    bool big_endian;
    std::uint32_t ifd0_offset;
};

// The header when the block holds its 8 bytes, an accepted mark and 42.
std::optional<tiff_header> read_tiff_header(byte_span tiff, byte_order_rule rule);

// A directory whose entry count and entries all lie within the block. Its
// link to the next directory may lie outside.
struct ifd {
    std::uint64_t offset;
    std::uint16_t count;
};

inline std::optional<ifd> read_ifd(byte_span tiff, std::uint64_t offset, bool big_endian)
{
    if (!fits(tiff.size(), offset, IFD_COUNT_SIZE))
        return std::nullopt;
    const std::uint16_t count = read_u16(tiff, offset, big_endian);
    if (!fits(tiff.size(), offset + IFD_COUNT_SIZE, IFD_ENTRY_SIZE * count))
        return std::nullopt;
    return ifd{offset, count};
}

inline std::uint64_t ifd_entry_offset(const ifd &dir, std::uint64_t index)
{
    return dir.offset + IFD_COUNT_SIZE + IFD_ENTRY_SIZE * index;
}

inline ifd_entry_bytes ifd_entry(byte_span tiff, const ifd &dir, std::uint64_t index)
{
    return tiff.subspan(ifd_entry_offset(dir, index)).first<IFD_ENTRY_SIZE>();
}

struct ifd_entry_fields {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value; // the value-or-offset field as a 32-bit number
};

// Inline: the walks decode every entry they pass.
inline ifd_entry_fields decode_ifd_entry(ifd_entry_bytes entry, bool big_endian)
{
    return {read_u16(entry, 0, big_endian), read_u16(entry, 2, big_endian), read_u32(entry, 4, big_endian),
            read_u32(entry, 8, big_endian)};
}

inline std::uint16_t ifd_entry_tag(ifd_entry_bytes entry, bool big_endian)
{
    return read_u16(entry, 0, big_endian);
}

// The raw four bytes of the value-or-offset field.
inline std::span<const std::uint8_t, 4> ifd_entry_field(ifd_entry_bytes entry)
{
    return entry.subspan<8, 4>();
}

// The entry's value by its type: the first byte for BYTE and UNDEFINED, the
// first 16-bit half for SHORT, otherwise the whole field (an offset for types
// that do not fit). The count is not looked at.
std::uint32_t ifd_entry_value(ifd_entry_bytes entry, bool big_endian, std::uint16_t type);

// Fills `dest` with the NUL-terminated text of an entry of `count` bytes,
// held in `field` when it fits there, otherwise at `offset` in the block; cut
// to the capacity, trailing NULs and spaces trimmed. A text whose declared
// extent runs past the block comes out empty.
void read_ifd_string(byte_span tiff, std::uint32_t count, std::uint32_t offset,
                     std::span<const std::uint8_t, 4> field, std::span<char> dest);

// numerator / denominator of the RATIONAL at `offset`, or 0.0 for a zero
// denominator. The caller has tested that its 8 bytes lie within `bytes`.
double rational_value(byte_span bytes, std::uint64_t offset, bool big_endian);

// Degrees, minutes and seconds as decimal degrees, without sign or range test.
double gps_to_decimal(std::span<const std::uint8_t, 24> rationals, bool big_endian);

// Bytes of one value of a TIFF 6.0 type (BYTE to DOUBLE, codes 1 to 12), or
// 0 for a code outside them.
inline std::uint64_t tiff_type_size(std::uint16_t type)
{
    // BYTE, ASCII, SHORT, LONG, RATIONAL, SBYTE, UNDEFINED, SSHORT, SLONG,
    // SRATIONAL, FLOAT, DOUBLE.
    constexpr std::uint8_t SIZES[] = {1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    if (type == 0 || type > std::size(SIZES))
        return 0;
    return SIZES[type - 1];
}

} // namespace velmora
