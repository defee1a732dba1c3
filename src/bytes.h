// Reading fixed-width fields out of byte spans. Every offset is 64-bit and
// every caller tests `fits` before it reads, so no sum can wrap.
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

// Whether the bytes at `offset` are those of `text`.
inline bool holds_text_at(byte_span bytes, std::uint64_t offset, std::string_view text)
{
    return fits(bytes.size(), offset, text.size()) &&
           std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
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

} // namespace velmora
