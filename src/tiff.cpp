/*
 * Turns raw bytes of a TIFF block into numbers and text, with no state kept between calls. The
 * header is read first, because the byte order it yields has to be passed to each later numeric
 * decode. Text is copied into the caller's buffer, and GPS coordinates are built from three
 * rationals.
 */
#include "tiff.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace velmora {

namespace {

constexpr std::uint8_t MARK_BIG_ENDIAN = 0x4D;    // "MM"
constexpr std::uint8_t MARK_LITTLE_ENDIAN = 0x49; // "II"
constexpr std::uint64_t TIFF_FIELD_SIZE = 4;

} // namespace

std::optional<tiff_header> read_tiff_header(byte_span tiff, byte_order_rule rule)
{
    if (tiff.size() < TIFF_HEADER_SIZE)
        return std::nullopt;
    const bool big_endian = tiff[0] == MARK_BIG_ENDIAN && tiff[1] == MARK_BIG_ENDIAN;
    const bool little_endian = tiff[0] == MARK_LITTLE_ENDIAN && tiff[1] == MARK_LITTLE_ENDIAN;
    if (rule == byte_order_rule::strict && !big_endian && !little_endian)
        return std::nullopt;
    // Read in the order just found, so 00 2A passes after "MM" and 2A 00 after "II".
    if (read_u16(tiff, 2, big_endian) != TIFF_MAGIC)
        return std::nullopt;
    return tiff_header{big_endian, read_u32(tiff, 4, big_endian)};
}

std::uint32_t ifd_entry_value(ifd_entry_bytes entry, bool big_endian, std::uint16_t type)
{
    // Short values sit at the front of the field: big-endian 00 06 00 00 is 6 as a SHORT but
    // 393216 if read as 32 bits.
    switch (type) {
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_UNDEFINED:
        return entry[8];
    case TIFF_TYPE_SHORT:
        return read_u16(entry, 8, big_endian);
    default:
        return read_u32(entry, 8, big_endian);
    }
}

void read_ifd_string(byte_span tiff, std::uint32_t count, std::uint32_t offset,
                     std::span<const std::uint8_t, 4> field, std::span<char> dest)
{
    if (dest.empty())
        return;
    // Set first so that the early return below leaves an empty string.
    dest[0] = '\0';
    std::size_t copied = 0;
    if (count < dest.size() && count <= TIFF_FIELD_SIZE) {
        std::memcpy(dest.data(), field.data(), count);
        copied = count;
    } else {
        // The declared extent must fit whole, even where the copy is cut.
        if (!fits(tiff.size(), offset, count))
            return;
        copied = std::min<std::size_t>(count, dest.size() - 1);
        std::memcpy(dest.data(), tiff.data() + offset, copied);
    }
    dest[copied] = '\0';
    // Trims backwards from the end only: "AB", a space and a NUL shrink from 4 to 2.
    while (copied > 0 && (dest[copied - 1] == '\0' || dest[copied - 1] == ' '))
        dest[--copied] = '\0';
}

double rational_value(byte_span bytes, std::uint64_t offset, bool big_endian)
{
    const std::uint32_t numerator = read_u32(bytes, offset, big_endian);
    const std::uint32_t denominator = read_u32(bytes, offset + 4, big_endian);
    if (denominator == 0)
        return 0.0;
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

double gps_to_decimal(std::span<const std::uint8_t, 24> rationals, bool big_endian)
{
    const double degrees = rational_value(rationals, 0, big_endian);
    const double minutes = rational_value(rationals, TIFF_RATIONAL_SIZE, big_endian) / 60.0;
    const double seconds = rational_value(rationals, 2 * TIFF_RATIONAL_SIZE, big_endian) / 3600.0;
    // For example, 48/1, 30/1 and 36/1 give 48 + 0.5 + 0.01 = 48.51; a part with a zero
    // denominator adds nothing.
    return (degrees + minutes) + seconds;
}

} // namespace velmora
