// Reading and writing fixed-width fields in byte spans. Every offset is
// 64-bit and every caller tests `fits` before it reads or writes, so no sum
// can wrap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

using byte_span = std::span<const std::uint8_t>;

// True when `size` bytes starting at `offset` lie within `length` bytes.
constexpr bool fits(std::uint64_t length, std::uint64_t offset, std::uint64_t size)
{
    return offset <= length && size <= length - offset;
}

// The bytes of a file that a caller holds: `bytes` are those from `origin`
// on, in a file of `file_size` bytes. The walks read a file through one, so
// that the same walk runs over a whole file in memory or a window of it.
struct file_window {
    byte_span bytes;
    std::uint64_t origin = 0;
    std::uint64_t file_size = 0;

    // Whether the window holds the `size` bytes at `pos` of the file.
    bool holds(std::uint64_t pos, std::uint64_t size) const
    {
        return pos >= origin && fits(bytes.size(), pos - origin, size);
    }
    // Those bytes; the caller has tested holds().
    byte_span at(std::uint64_t pos, std::uint64_t size) const { return bytes.subspan(pos - origin, size); }
};

inline file_window whole_file(byte_span file)
{
    return {file, 0, file.size()};
}

// Positions [offset, offset + size) of a file.
struct file_range {
    std::uint64_t offset;
    std::uint64_t size;
};

// Whether `bytes` begin with `prefix`.
inline bool begins_with(byte_span bytes, byte_span prefix)
{
    return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

inline bool begins_with(byte_span bytes, std::string_view prefix)
{
    return prefix.size() <= bytes.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

template <std::size_t N> bool begins_with(byte_span bytes, const std::uint8_t (&prefix)[N])
{
    return begins_with(bytes, byte_span(prefix));
}

// Whether the bytes at `offset` are those of `text`.
inline bool holds_text_at(byte_span bytes, std::uint64_t offset, std::string_view text)
{
    return offset <= bytes.size() && begins_with(bytes.subspan(offset), text);
}

inline std::uint16_t read_u16(byte_span bytes, std::uint64_t offset, bool big_endian)
{
    const std::uint16_t b0 = bytes[offset];
    const std::uint16_t b1 = bytes[offset + 1];
    return big_endian ? static_cast<std::uint16_t>(b0 << 8 | b1) : static_cast<std::uint16_t>(b1 << 8 | b0);
}

inline std::uint32_t read_u32(byte_span bytes, std::uint64_t offset, bool big_endian)
{
    const std::uint32_t b0 = bytes[offset];
    const std::uint32_t b1 = bytes[offset + 1];
    const std::uint32_t b2 = bytes[offset + 2];
    const std::uint32_t b3 = bytes[offset + 3];
    return big_endian ? b0 << 24 | b1 << 16 | b2 << 8 | b3 : b3 << 24 | b2 << 16 | b1 << 8 | b0;
}

inline std::uint16_t read_be16(byte_span bytes, std::uint64_t offset)
{
    return read_u16(bytes, offset, true);
}

inline std::uint32_t read_be32(byte_span bytes, std::uint64_t offset)
{
    return read_u32(bytes, offset, true);
}

// Writes the low `width` bytes of `value` at `offset`, in the byte order.
inline void write_uint(std::span<std::uint8_t> out, std::uint64_t offset, std::uint32_t value, unsigned width,
                       bool big_endian)
{
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = 8 * (big_endian ? width - 1 - i : i);
        out[offset + i] = static_cast<std::uint8_t>(value >> shift);
    }
}

inline void write_u16(std::span<std::uint8_t> out, std::uint64_t offset, std::uint16_t value, bool big_endian)
{
    write_uint(out, offset, value, 2, big_endian);
}

inline void write_u32(std::span<std::uint8_t> out, std::uint64_t offset, std::uint32_t value, bool big_endian)
{
    write_uint(out, offset, value, 4, big_endian);
}

// Zeroes `size` bytes at `offset` when they lie wholly within `out`; a range
// that does not is left alone, so that a damaged offset zeroes nothing.
inline bool zero_range(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t size)
{
    if (!fits(out.size(), offset, size))
        return false;
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(offset), size, std::uint8_t{0});
    return true;
}

} // namespace velmora
