// Reading fixed-width fields out of byte spans. Every offset is 64-bit and
// every caller tests `fits` before it reads, so no sum can wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

using byte_span = std::span<const std::uint8_t>;

// True when `size` bytes starting at `offset` lie within `length` bytes.
constexpr bool fits(std::uint64_t length, std::uint64_t offset, std::uint64_t size)
{
    return offset <= length && size <= length - offset;
}

inline std::uint16_t read_u16(byte_span bytes, std::uint64_t offset, bool big_endian)
{
    const std::uint16_t b0 = bytes[offset];
    const std::uint16_t b1 = bytes[offset + 1];
    return big_endian ? static_cast<std::uint16_t>(b0 << 8 | b1) : static_cast<std::uint16_t>(b1 << 8 | b0);
}

inline std::uint32_t read_u32(byte_span bytes, std::uint64_t offset, bool big_endian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t b = bytes[offset + (big_endian ? i : 3 - i)];
        value = value << 8 | b;
    }
    return value;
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
