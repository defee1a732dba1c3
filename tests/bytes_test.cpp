/*
 * Checks the byte helpers on small literal arrays, mostly through tables of named cases. What a
 * writer produces is compared with spelled-out bytes before a reader is run on it, so an error
 * that both share cannot cancel out. The zeroing and prefix tests concentrate on the ends of the
 * array.
 */
#include "bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

TEST(ByteWriters, WriteWhatTheReadersRead)
{
    struct write_case {
        const char *name;
        unsigned width;
        bool big_endian;
        std::uint32_t value;
        bytes expected; // at offset 1 of five bytes
    };
    const std::vector<write_case> cases = {
        {"u16_big", 2, true, 0x1234, {0, 0x12, 0x34, 0, 0}},
        {"u16_little", 2, false, 0x1234, {0, 0x34, 0x12, 0, 0}},
        {"u32_big", 4, true, 0xA1B2C3D4, {0, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"u32_little", 4, false, 0xA1B2C3D4, {0, 0xD4, 0xC3, 0xB2, 0xA1}},
    };
    for (const write_case &c : cases) {
        // The odd offset makes the access unaligned, and the zeros around the value show a write
        // that strays to a neighbour.
        bytes out(5, 0);
        if (c.width == 2)
            velmora::write_u16(out, 1, static_cast<std::uint16_t>(c.value), c.big_endian);
        else
            velmora::write_u32(out, 1, c.value, c.big_endian);
        EXPECT_EQ(out, c.expected) << c.name;
        const std::uint32_t read =
            c.width == 2 ? velmora::read_u16(out, 1, c.big_endian) : velmora::read_u32(out, 1, c.big_endian);
        EXPECT_EQ(read, c.value) << c.name;
    }
}

// A range that does not lie wholly within the bytes zeroes none of them,
// however its sum would wrap.
TEST(ZeroRange, ZeroesOnlyARangeThatLiesWhollyWithin)
{
    struct zero_case {
        const char *name;
        std::uint64_t offset;
        std::uint64_t size;
        bool zeroed;
        bytes expected;
    };
    // Size 0 is accepted at offset 4, the end, but not at 5. In the wrapping cases 2 + UINT64_MAX
    // comes to 1, which a plain comparison of the sum with 4 would accept.
    const std::vector<zero_case> cases = {
        {"inside", 1, 2, true, {1, 0, 0, 4}},
        {"to_the_end", 2, 2, true, {1, 2, 0, 0}},
        {"empty_at_the_end", 4, 0, true, {1, 2, 3, 4}},
        {"one_past_the_end", 3, 2, false, {1, 2, 3, 4}},
        {"offset_past_the_end", 5, 0, false, {1, 2, 3, 4}},
        {"wrapping_sum", 2, UINT64_MAX, false, {1, 2, 3, 4}},
        {"wrapping_offset", UINT64_MAX, 2, false, {1, 2, 3, 4}},
    };
    for (const zero_case &c : cases) {
        bytes out = {1, 2, 3, 4};
        EXPECT_EQ(velmora::zero_range(out, c.offset, c.size), c.zeroed) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(BeginsWith, ComparesThePrefixWithinTheBytes)
{
    const bytes file = {'E', 'x', 'i', 'f', 0};
    constexpr std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
    constexpr std::uint8_t exi[] = {'E', 'x', 'i'};
    EXPECT_TRUE(velmora::begins_with(file, exi));
    EXPECT_FALSE(velmora::begins_with(file, exif)) << "a prefix longer than the bytes";
    // The length is given because a view made from the literal alone would end before its zero
    // byte.
    EXPECT_TRUE(velmora::begins_with(file, std::string_view("Exif\0", 5)));
    EXPECT_FALSE(velmora::begins_with(file, std::string_view("Exig")));
    EXPECT_TRUE(velmora::holds_text_at(file, 1, "xif"));
    // Even an empty text needs a position within the bytes: 5, their end, is accepted and 6 is
    // not.
    EXPECT_FALSE(velmora::holds_text_at(file, 6, ""));
    EXPECT_TRUE(velmora::holds_text_at(file, 5, ""));
}

} // namespace
