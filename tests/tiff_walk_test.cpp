/*
 * Checks the walk over a TIFF block in three stages: opening it down to IFD0, placing an entry's
 * value, and finding the pointers to other directories. The last two start from `opened`, whose
 * block goes on to entry_value or for_each_pointer. The pointer walk is turned into one line of
 * text, so that a single comparison covers order, reach and repeats.
 */
#include "support/builder.h"
#include "tiff_walk.h"

#include <gtest/gtest.h>

#include <string>

using namespace build;
using velmora::byte_order_rule;
using velmora::tiff_opening;

namespace {

constexpr std::uint16_t EXIF = velmora::TAG_EXIF_POINTER;
constexpr std::uint16_t GPS = velmora::TAG_GPS_POINTER;

// The expectation records a failure without stopping the test, so the block comes back even then;
// a function that returns a value cannot use the ASSERT macros.
velmora::tiff_block opened(const bytes &block)
{
    const auto o = velmora::open_tiff(block, byte_order_rule::lenient);
    EXPECT_EQ(o.outcome, tiff_opening::opened);
    return o.block;
}

TEST(OpenTiff, TellsWhyABlockCannotBeWalked)
{
    const tiff be(order::big);
    const bytes good = be.build({{be.short_entry(velmora::TAG_ORIENTATION, 1)}});
    struct open_case {
        const char *name;
        bytes block;
        byte_order_rule rule;
        tiff_opening expected;
    };
    // An offset equal to the size is outside: 10 in a block of 10 bytes. With offset 9 the start
    // lies inside but one byte of the count is missing, so IFD0 is unreadable; so is a count of 2
    // with room for one entry.
    const std::vector<open_case> cases = {
        {"opened", good, byte_order_rule::strict, tiff_opening::opened},
        {"short", bytes(good.begin(), good.begin() + 7), byte_order_rule::lenient, tiff_opening::bad_header},
        {"mark_refused_when_strict", be.header("MI", 42, 8) + bytes(6, 0), byte_order_rule::strict,
         tiff_opening::bad_header},
        {"any_mark_but_mm_is_little_endian_when_lenient", text("MI") + bytes{42, 0, 8, 0, 0, 0, 0, 0},
         byte_order_rule::lenient, tiff_opening::opened},
        {"not_42", be.header("MM", 43, 8) + bytes(6, 0), byte_order_rule::lenient, tiff_opening::bad_header},
        {"ifd0_at_the_end", be.header(10) + bytes{0, 0}, byte_order_rule::lenient,
         tiff_opening::ifd0_outside},
        {"ifd0_far_past_the_end", be.header(0xFFFFFFFF) + bytes(6, 0), byte_order_rule::lenient,
         tiff_opening::ifd0_outside},
        {"ifd0_entries_past_the_end", be.header(8) + bytes{0, 2} + bytes(12, 0), byte_order_rule::lenient,
         tiff_opening::ifd0_unreadable},
        {"ifd0_count_cut", be.header(9) + bytes{0, 0}, byte_order_rule::lenient,
         tiff_opening::ifd0_unreadable},
    };
    for (const open_case &c : cases)
        EXPECT_EQ(velmora::open_tiff(c.block, c.rule).outcome, c.expected) << c.name;
}

// A value's size is the type's times the count in 64 bits: a count near
// 2^32 names a value no block holds, never a small one.
TEST(EntryValue, PlacesTheValueAndTestsItLiesWithinTheBlock)
{
    const tiff le(order::little);
    struct value_case {
        const char *name;
        build::entry e;
        bool in_entry;
        std::uint64_t offset; // from the block's start; for in-entry values, of the field
        std::uint64_t size;
        bool within;
    };
    // IFD0 at 8, its one entry at 10, so the entry's field is at 18; the
    // block is 26 bytes long before any out-of-line value.
    const std::vector<value_case> cases = {
        {"short_in_the_entry", le.short_entry(0x0112, 6), true, 18, 2, true},
        {"four_bytes_in_the_entry", le.raw(0x9000, 7, 4, 0x30323230), true, 18, 4, true},
        {"type_zero_has_no_size", le.raw(0x9000, 0, 100, 8), true, 18, 0, true},
        {"type_past_double_has_no_size", le.raw(0x9000, 13, 100, 8), true, 18, 0, true},
        {"five_bytes_outside", le.raw(0x9000, 7, 5, 8), false, 8, 5, true},
        {"rationals_running_past_the_end", le.raw(0x9000, 5, 3, 8), false, 8, 24, false},
        {"offset_near_the_top", le.raw(0x9000, 7, 8, 0xFFFFFFF8), false, 0xFFFFFFF8, 8, false},
        {"count_near_two_to_the_32", le.raw(0x9000, 12, 0xFFFFFFFF, 8), false, 8, 0xFFFFFFFFull * 8, false},
    };
    // In 32 bits, 0xFFFFFFF8 + 8 would wrap to 0 and look in bounds; 0xFFFFFFFF * 8 would shrink
    // to 0xFFFFFFF8, which with offset 8 wraps to 0 as well.
    for (const value_case &c : cases) {
        // Entries from raw() bring their own field, so nothing follows the directory and the block
        // stays at 26 bytes: three rationals from offset 8 end at 32, past it.
        const bytes block = le.build({{c.e}});
        const velmora::tiff_block b = opened(block);
        const velmora::tiff_value v = velmora::entry_value(b, velmora::entry_of(b, b.ifd0, 0));
        EXPECT_EQ(v.in_entry, c.in_entry) << c.name;
        EXPECT_EQ(v.offset, c.offset) << c.name;
        EXPECT_EQ(v.size, c.size) << c.name;
        EXPECT_EQ(v.within, c.within) << c.name;
    }
}

std::string pointers_of(const bytes &block)
{
    const velmora::tiff_block b = opened(block);
    std::string out;
    velmora::recent_pointers recent;
    std::uint32_t number = 0;
    velmora::for_each_pointer(b, 0, velmora::tiff_pointers::any, [&](const velmora::tiff_pointer &p) {
        out += std::string(p.kind == velmora::tiff_pointer_kind::gps ? "gps" : "exif") + "@" +
               std::to_string(p.index) +
               (velmora::pointed_directory(b, p) ? " dir " + std::to_string(p.offset) : " outside");
        // `number` counts pointers, not entries, and moves on even for one that lies outside, so
        // repeat_of's answer names an earlier pointer by its place in the walk.
        if (const auto repeat = recent.repeat_of(p, number++))
            out += " repeats " + std::to_string(*repeat);
        out += "; ";
        return true;
    });
    return out;
}

// Every pointer of IFD0 in entry order, each with its directory when that
// lies within the block; a pointer of the same kind to the same directory
// is a repeat, one of the other kind is not.
TEST(ForEachPointer, GivesEveryPointerInOrderAndKnowsARepeat)
{
    const tiff be(order::big);
    const std::vector<directory> dirs = {
        {be.short_entry(velmora::TAG_ORIENTATION, 1), be.pointer(GPS, 1), be.pointer(EXIF, 1),
         be.raw(GPS, 4, 1, 0x7FFFFFFF), be.pointer(GPS, 1), be.ascii(velmora::TAG_MAKE, "cam")},
        {be.short_entry(velmora::TAG_GPS_LATITUDE_REF, 'N')},
    };
    // IFD0 starts at 8 and takes 2 + 6 * 12 + 4 = 78 bytes, which puts the second directory at 86.
    const std::uint32_t gps_at = be.directory_offset(dirs, 1);
    const std::string dir = " dir " + std::to_string(gps_at);
    // The 0 in "repeats 0" is the first pointer met, which sits at entry 1.
    EXPECT_EQ(pointers_of(be.build(dirs)),
              "gps@1" + dir + "; exif@2" + dir + "; gps@3 outside; gps@4" + dir + " repeats 0; ");
    // With no pointer in IFD0 the callback never runs and the text stays empty.
    EXPECT_EQ(pointers_of(be.build({{be.short_entry(velmora::TAG_ORIENTATION, 1)}})), "");
}

} // namespace
