/*
 * Pins down the low-level TIFF readers: an entry's value, a directory's string, a GPS coordinate,
 * the header and the bounds of a directory. Each test lays out its bytes by hand or with the
 * builder, hands them to one reader and compares the result. Some repeat a call on a block one
 * byte shorter, so that both sides of a bound are held.
 */
#include "support/builder.h"
#include "tiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace build;
using velmora::byte_order_rule;

namespace {

// Zeros fill the tag, type and count; the type can stay zero because ifd_entry_value is given it
// separately.
bytes entry_with_field(bytes field)
{
    return bytes(8, 0) + field;
}

velmora::ifd_entry_bytes as_entry(const bytes &b)
{
    return velmora::ifd_entry_bytes(b.data(), 12);
}

// The destination is filled with 'x' and the result read up to its first NUL, so a call that wrote
// nothing would not pass for an empty string, and the reader has to end its text within
// `capacity`.
std::string ifd_string(const bytes &block, std::uint32_t count, std::uint32_t offset,
                       bytes field = {0, 0, 0, 0}, std::size_t capacity = 128)
{
    std::vector<char> dest(capacity, 'x');
    velmora::read_ifd_string(block, count, offset, std::span<const std::uint8_t, 4>(field.data(), 4), dest);
    return std::string(dest.data());
}

} // namespace

TEST(IfdEntryValue, DecodesByTypeInEitherByteOrder)
{
    struct value_case {
        bytes field;
        std::uint16_t type;
        bool big_endian;
        std::uint32_t expected;
    };
    // Type 3 takes the first two bytes: 00 06 is 6 big-endian and 0x0600 little-endian, while 00
    // 07 is left out. Types 1 and 7 take the first byte in either order. The other types here take
    // all four: 00 01 00 06 is 65536 + 6 = 65542.
    const std::vector<value_case> cases = {
        {{0x00, 0x06, 0x00, 0x07}, 3, true, 6},
        {{0x00, 0x06, 0x00, 0x07}, 3, false, 0x0600},
        {{0x06, 0x00, 0x07, 0x00}, 3, false, 6},
        {{0x00, 0x01, 0x00, 0x06}, 4, true, 65542},
        {{0x00, 0x01, 0x00, 0x06}, 12, true, 65542},
        {{0x06, 0x00, 0x01, 0x00}, 4, false, 65542},
        {{0x09, 0x08, 0x07, 0x06}, 1, true, 9},
        {{0x09, 0x08, 0x07, 0x06}, 1, false, 9},
        {{0x09, 0x08, 0x07, 0x06}, 7, true, 9},
        {{0x09, 0x08, 0x07, 0x06}, 7, false, 9},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 9, false, 4294967295u},
        {{0x00, 0x00, 0x01, 0x2C}, 5, true, 300}, // RATIONAL: the offset itself
        {{0x12, 0x34, 0x56, 0x78}, 0, true, 0x12345678},
    };
    for (const auto &c : cases) {
        const bytes entry = entry_with_field(c.field);
        EXPECT_EQ(velmora::ifd_entry_value(as_entry(entry), c.big_endian, c.type), c.expected)
            << "type " << c.type << (c.big_endian ? " MM " : " II ") << hex(c.field);
    }
}

TEST(ReadIfdString, TakesShortTextsFromTheEntryItself)
{
    const bytes block(16, 'Z'); // the offsets below would point at Z's
    EXPECT_EQ(ifd_string(block, 4, 0, {0x41, 0x42, 0x20, 0x00}), "AB");
    EXPECT_EQ(ifd_string(block, 3, 0, {0x20, 0x20, 0x00, 0x41}), "");
    EXPECT_EQ(ifd_string(block, 0, 0, {0x41, 0x42, 0x43, 0x44}), "");
    EXPECT_EQ(ifd_string(block, 2, 0xFFFFFFFF, {0x41, 0x42, 0x43, 0x44}), "AB");
}

TEST(ReadIfdString, TakesLongerTextsFromTheBlockWithinExactBounds)
{
    const bytes block = bytes(10, 0) + text("Canon!");
    EXPECT_EQ(ifd_string(block, 6, 10), "Canon!");
    const bytes short_block(block.begin(), block.end() - 1);
    EXPECT_EQ(ifd_string(short_block, 6, 10), "");
    // In 32 bits the sum 0x100000010 would be cut to 16, exactly the block's size, and pass a
    // bounds check. The next case would wrap to 5.
    EXPECT_EQ(ifd_string(block, 0x80000010u, 0x80000000u), "");
    EXPECT_EQ(ifd_string(block, 6, 0xFFFFFFFF), "");
}

TEST(ReadIfdString, CutsToTheCapacityButBoundsTheWholeCount)
{
    bytes block = bytes(4, 0);
    for (int i = 0; i < 100; ++i)
        block.push_back(static_cast<std::uint8_t>('a' + i % 26));
    const std::string first63(block.begin() + 4, block.begin() + 4 + 63);
    EXPECT_EQ(ifd_string(block, 100, 4, {}, 64), first63);
    // The whole value needs 4 + 100 = 104 bytes and one is missing, so the result is empty
    // although the first 63 characters are there.
    const bytes one_short(block.begin(), block.end() - 1);
    EXPECT_EQ(ifd_string(one_short, 100, 4, {}, 64), "");
    // A count equal to the capacity is taken from the block, even when small.
    EXPECT_EQ(ifd_string(bytes{'x', 'y', 'z', 'w'}, 4, 0, {'A', 'B', 'C', 'D'}, 4), "xyz");
}

TEST(ReadIfdString, TrimsTrailingSpacesAndNulsOfTheCopiedBytesOnly)
{
    const bytes block = text("AB ") + bytes{0} + text("CD  ") + bytes{0};
    // Trimming works back from the end and stops at the D, so the space before the inner NUL
    // stays; the helper reads no further than that NUL.
    EXPECT_EQ(ifd_string(block, 9, 0), "AB ");
    EXPECT_EQ(ifd_string(text("Nikon   ") + bytes{0, 0}, 10, 0), "Nikon");
    EXPECT_EQ(ifd_string(bytes(8, ' '), 8, 0), "");
}

TEST(GpsToDecimal, AddsDegreesMinutesAndSecondsWithZeroDenominatorsAsZero)
{
    struct gps_case {
        std::array<std::pair<std::uint32_t, std::uint32_t>, 3> dms;
        double expected;
    };
    // The third case needs unsigned values and a wide sum: 4294967295 degrees, no minutes, and
    // 7200/2 = 3600 seconds, one degree more, make 4294967296. A signed read would start from -1.
    const std::vector<gps_case> cases = {
        {{{{10, 1}, {30, 1}, {0, 1}}}, 10.5},
        {{{{12, 1}, {30, 1}, {36, 1}}}, 12.51},
        {{{{4294967295u, 1}, {30, 0}, {7200, 2}}}, 4294967296.0},
        {{{{1, 0}, {2, 0}, {3, 0}}}, 0.0},
        {{{{0x80000000u, 0x80000000u}, {0, 1}, {0, 1}}}, 1.0},
    };
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        for (const auto &c : cases) {
            bytes data;
            for (auto [n, d] : c.dms)
                data += t.rational(n, d);
            const double got =
                velmora::gps_to_decimal(std::span<const std::uint8_t, 24>(data.data(), 24), o == order::big);
            EXPECT_EQ(got, c.expected) << hex(data);
            // -0.0 equals 0.0 in the comparison above, so the sign is tested by itself.
            EXPECT_FALSE(std::signbit(got));
        }
    }
}

TEST(TiffHeader, JudgesTheMarkByTheCallersRule)
{
    struct header_case {
        const char *name;
        bytes block;
        bool strict_ok;
        bool lenient_ok;
        bool big_endian;
    };
    // `big_endian` is compared only where the lenient read succeeds. MM with 2A 00 reads as
    // 0x2A00, not 42, and fails under both rules.
    const std::vector<header_case> cases = {
        {"II", tiff(order::little).header(8), true, true, false},
        {"MM", tiff(order::big).header(8), true, true, true},
        {"MM with 2A 00", tiff(order::little).header("MM", 42, 8), false, false, true},
        {"II with 00 2A", tiff(order::big).header("II", 42, 8), false, false, false},
        {"IM read as little-endian", tiff(order::little).header("IM", 42, 8), false, true, false},
        {"MI read as little-endian", tiff(order::little).header("MI", 42, 8), false, true, false},
        {"seven bytes", bytes{'I', 'I', 42, 0, 8, 0, 0}, false, false, false},
    };
    for (const auto &c : cases) {
        const auto strict = velmora::read_tiff_header(c.block, byte_order_rule::strict);
        const auto lenient = velmora::read_tiff_header(c.block, byte_order_rule::lenient);
        EXPECT_EQ(strict.has_value(), c.strict_ok) << c.name;
        EXPECT_EQ(lenient.has_value(), c.lenient_ok) << c.name;
        if (lenient) {
            EXPECT_EQ(lenient->big_endian, c.big_endian) << c.name;
            EXPECT_EQ(lenient->ifd0_offset, 8u) << c.name;
        }
    }
    const auto far = velmora::read_tiff_header(tiff(order::big).header(0xFFFFFFFE), byte_order_rule::strict);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->ifd0_offset, 0xFFFFFFFEu);
}

TEST(ReadIfd, RequiresTheCountAndEveryEntryWithinTheBlock)
{
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        const bool be = o == order::big;
        // Two entries ending exactly at the end of the block; no link.
        const bytes block = t.header(8) + t.u16(2) + bytes(24, 0);
        const auto dir = velmora::read_ifd(block, 8, be);
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->count, 2);
        // The block has 8 + 2 + 2 * 12 = 34 bytes, so with 33 the second entry is cut.
        const bytes one_short(block.begin(), block.end() - 1);
        EXPECT_FALSE(velmora::read_ifd(one_short, 8, be));
        EXPECT_FALSE(velmora::read_ifd(block, block.size() - 1, be));
        EXPECT_TRUE(velmora::read_ifd(block, block.size() - 2, be)); // count 0 fits
        // In 32 bits, 0xFFFFFFFE plus the count's two bytes would wrap to 0, and 0x100000000 would
        // itself be cut to 0.
        for (std::uint64_t far : {0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull})
            EXPECT_FALSE(velmora::read_ifd(block, far, be)) << far;
    }
    // A count whose entries would wrap a 32-bit sum.
    const bytes huge_count = tiff(order::little).header(8) + bytes{0xFF, 0xFF} + bytes(12, 0);
    EXPECT_FALSE(velmora::read_ifd(huge_count, 8, false));
}
