/*
 * Checks how velmora::read_exif_info turns a TIFF block into a record: header and IFD0 bounds,
 * texts, numbers, sub-directories, GPS values and damaged data. The blocks are assembled in memory
 * by a `tiff` builder for one byte order from a list of directories, and a pointer entry names its
 * target by the index in that list. extract() runs the reader and hands back outcome and record,
 * which the tests compare with expected values. Some tests cut a built block short or patch an
 * offset in it, so they depend on the builder's layout.
 */
#include "support/builder.h"
#include "extract.h"
#include "json.h"
#include "tiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace build;
using velmora::exif_info;
using velmora::exif_outcome;

namespace {

// A tag that the record does not report: the width comes from the pixel dimension in the Exif
// directory, not from this one.
constexpr std::uint16_t TAG_IMAGE_WIDTH = 0x0100;
// The signed types serve as odd input: a number of type SLONG is read as unsigned, and a latitude
// of type SRATIONAL is passed over.
constexpr std::uint16_t TIFF_TYPE_SLONG = 9;
constexpr std::uint16_t TIFF_TYPE_SRATIONAL = 10;

// The record is kept whatever the outcome, since after an invalid or empty one it has to be blank.
struct extracted {
    exif_outcome outcome;
    exif_info info;
};

// Runs on an exactly sized heap copy, so that the sanitizer sees any read
// past the block; the record starts as junk to show that it is zeroed.
extracted extract(const bytes &block)
{
    // The copy is freed on return, so what the tests look at afterwards is only what the reader
    // put into the record itself.
    const auto exact = std::make_unique<std::uint8_t[]>(block.size());
    std::memcpy(exact.get(), block.data(), block.size());
    extracted out;
    std::memset(&out.info, 0xA5, sizeof out.info);
    out.outcome = velmora::read_exif_info({exact.get(), block.size()}, out.info);
    return out;
}

// Used in failure messages. The switch has no default, which lets a compiler warn when an outcome
// is added without a name.
const char *name_of(exif_outcome o)
{
    switch (o) {
    case exif_outcome::invalid:
        return "invalid";
    case exif_outcome::empty:
        return "empty";
    case exif_outcome::filled:
        return "filled";
    }
    return "?";
}

// Shows that nothing of the junk from extract() and no half-read value is left in the reported
// fields.
void expect_blank(const exif_info &info, const std::string &context)
{
    const int flags[] = {info.has_gps,      info.has_make,     info.has_model,
                         info.has_datetime, info.has_software, info.has_width,
                         info.has_height,   info.has_gps_alt,  info.has_orientation};
    for (int f : flags)
        EXPECT_EQ(f, 0) << context;
    for (const char *s : {info.make, info.model, info.datetime, info.software})
        EXPECT_EQ(s[0], '\0') << context;
    // Values joined by OR are zero only if each of them is.
    EXPECT_EQ(info.orientation | info.width | info.height, 0u) << context;
    EXPECT_EQ(info.gps_lat_ref | info.gps_lon_ref | info.gps_alt_ref, 0) << context;
    for (double d : {info.gps_lat, info.gps_lon, info.gps_alt}) {
        EXPECT_EQ(d, 0.0) << context;
        // -0.0 compares equal to 0.0, so the sign bit is looked at separately; a set one would
        // mean that a reference had been applied.
        EXPECT_FALSE(std::signbit(d)) << context;
    }
}

// `n` must not exceed the size, or the subtraction wraps around. The argument is a copy, so the
// caller's block keeps its length.
bytes drop_back(bytes b, std::size_t n)
{
    b.resize(b.size() - n);
    return b;
}

// Overwrites in place and does not grow the block: `pos` plus the length of `with` must stay
// within it.
void patch(bytes &block, std::size_t pos, const bytes &with)
{
    std::copy(with.begin(), with.end(), block.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Where build() puts the value-or-offset field of entry `index` of `dir`.
std::size_t field_pos(const tiff &t, const std::vector<directory> &dirs, std::size_t dir, std::size_t index)
{
    // A directory starts with a 2-byte count, followed by entries of 12 bytes. In each entry the
    // tag, type and count take 8 bytes before the field, so entry 0 has it at 10 from the
    // directory's start and entry 1 at 22.
    return t.directory_offset(dirs, dir) + 2 + 12 * index + 8;
}

// IFD0 holding only a GPS pointer to one directory with `gps`.
bytes gps_block(const tiff &t, const directory &gps)
{
    return t.build({{t.pointer(velmora::TAG_GPS_POINTER, 1)}, gps});
}

// A block with every reported field, for the damage sweeps.
bytes full_block(const tiff &t)
{
    using namespace velmora;
    // The pointers name the second and third directory of this list. The references S, W and 1
    // make all three GPS values negative, so a sign that gets lost shows up in the test that reads
    // this block.
    return t.build({
        {t.ascii(TAG_MAKE, "Canon"), t.ascii(TAG_MODEL, "Canon EOS 600D"), t.short_entry(TAG_ORIENTATION, 6),
         t.ascii(TAG_SOFTWARE, "GIMP 2.8.16"), t.ascii(TAG_DATETIME, "2015:07:24 22:52:15"),
         t.pointer(TAG_EXIF_POINTER, 1), t.pointer(TAG_GPS_POINTER, 2)},
        {t.long_entry(TAG_PIXEL_X_DIMENSION, 5184), t.short_entry(TAG_PIXEL_Y_DIMENSION, 3456)},
        {t.ascii(TAG_GPS_LATITUDE_REF, "S"), t.rationals(TAG_GPS_LATITUDE, {{33, 1}, {55, 1}, {1234, 100}}),
         t.ascii(TAG_GPS_LONGITUDE_REF, "W"), t.rationals(TAG_GPS_LONGITUDE, {{18, 1}, {25, 1}, {0, 1}}),
         t.byte_entry(TAG_GPS_ALTITUDE_REF, 1), t.rationals(TAG_GPS_ALTITUDE, {{7, 2}})},
    });
}

} // namespace

// Draws the line between the two failures: a bad header or an IFD0 offset outside the block is
// invalid, while an IFD0 that starts inside but cannot be read, or has no entries, is empty.
TEST(ReadExifInfo, JudgesTheHeaderAndTheBoundsOfIfd0)
{
    struct header_case {
        std::string name;
        bytes block;
        exif_outcome expected;
    };
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        const bytes one_entry = t.build({{t.short_entry(velmora::TAG_ORIENTATION, 6)}});
        // The last 4 bytes are the link to the next directory, which the reader can do without.
        // One entry makes 8 + 2 + 12 = 22 bytes without it; at 21 the entry no longer fits and the
        // outcome becomes empty.
        const bytes no_link = drop_back(one_entry, 4);
        const std::string bo = o == order::big ? "MM " : "II ";
        // An offset of 8 in an 8-byte block is already outside and thus invalid. An offset of 7 is
        // inside, but the 2-byte count would end at 9, so the result is empty. The builder for the
        // other byte order supplies the swapped magic. The last case shows that walking an entry
        // is enough for `filled`, even if no field is set.
        const std::vector<header_case> cases = {
            {"seven bytes", drop_back(t.header(8), 1), exif_outcome::invalid},
            {"ifd0 at the end of the block", t.header(8), exif_outcome::invalid},
            {"ifd0 far beyond the block", t.header(0xFFFFFFFF) + t.u16(1) + bytes(16, 0),
             exif_outcome::invalid},
            {"ifd0 count cut by the end", t.header(7), exif_outcome::empty},
            {"MM with 2A 00", tiff(order::little).header("MM", 42, 8) + bytes(6, 0), exif_outcome::invalid},
            {"II with 00 2A", tiff(order::big).header("II", 42, 8) + bytes(6, 0), exif_outcome::invalid},
            {"IM", t.header("IM", 42, 8) + bytes(6, 0), exif_outcome::invalid},
            {"MI", t.header("MI", 42, 8) + bytes(6, 0), exif_outcome::invalid},
            {"wrong magic", t.header(o == order::big ? "MM" : "II", 43, 8) + bytes(6, 0),
             exif_outcome::invalid},
            {"ifd0 without entries", t.build({{}}), exif_outcome::empty},
            {"entries end at the end of the block", no_link, exif_outcome::filled},
            {"entries one byte past the block", drop_back(no_link, 1), exif_outcome::empty},
            {"only unreported tags", t.build({{t.short_entry(TAG_IMAGE_WIDTH, 640)}}), exif_outcome::filled},
        };
        for (const auto &c : cases) {
            const auto got = extract(c.block);
            EXPECT_EQ(got.outcome, c.expected)
                << bo << c.name << ": got " << name_of(got.outcome) << " for " << hex(c.block);
            if (got.outcome != exif_outcome::filled)
                expect_blank(got.info, bo + c.name);
        }
        // The outcome alone would not show that the entry was decoded, so its value is checked
        // without the link as well.
        EXPECT_EQ(extract(no_link).info.orientation, 6u) << bo;
    }
}

TEST(ReadExifInfo, ReadsTheIfd0FieldsInEitherByteOrder)
{
    using namespace velmora;
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        const auto got = extract(full_block(t));
        ASSERT_EQ(got.outcome, exif_outcome::filled);
        const exif_info &i = got.info;
        EXPECT_STREQ(i.make, "Canon");
        EXPECT_STREQ(i.model, "Canon EOS 600D");
        EXPECT_STREQ(i.datetime, "2015:07:24 22:52:15");
        EXPECT_STREQ(i.software, "GIMP 2.8.16");
        EXPECT_EQ(i.orientation, 6u);
        EXPECT_EQ(i.width, 5184u);
        EXPECT_EQ(i.height, 3456u);
        // Degrees, minutes and seconds are added up in floating point, so a tolerance keeps the
        // check free of the rounding of the last digit. The expected value is about -33.9201.
        EXPECT_NEAR(i.gps_lat, -(33 + 55 / 60.0 + 12.34 / 3600), 1e-12);
        EXPECT_DOUBLE_EQ(i.gps_lon, -(18 + 25 / 60.0));
        // 7/2 can be held exactly, and the altitude reference of 1 makes it negative.
        EXPECT_EQ(i.gps_alt, -3.5);
        for (int f : {i.has_make, i.has_model, i.has_datetime, i.has_software, i.has_orientation, i.has_width,
                      i.has_height, i.has_gps, i.has_gps_alt})
            EXPECT_EQ(f, 1);
        EXPECT_EQ(i.gps_lat_ref, 'S');
        EXPECT_EQ(i.gps_lon_ref, 'W');
        EXPECT_EQ(i.gps_alt_ref, 1);
    }
}

// The flag says that the tag was there, not that its text could be read. With several entries the
// last one counts, even when it is unreadable and blanks an earlier text.
TEST(ReadExifInfo, TextEntriesSetTheirFlagEvenWhenTheTextComesOutEmpty)
{
    using namespace velmora;
    // Big-endian only, because the raw values below spell text in that order: 0x41424300 puts
    // "ABC" and a NUL into the field.
    const tiff t(order::big);
    // The text does not fit into the 4-byte value field, so it stands at the end of the block, and
    // dropping one byte cuts its last one off.
    const bytes past_end = drop_back(t.build({{t.ascii(TAG_MAKE, "Canon EOS")}}), 1);
    struct text_case {
        const char *name;
        bytes block;
        const char *make;
    };
    // Count 0 gives an empty text although "ABC" stands in the field. Type 7 with count 3 still
    // reads as "AB". The offset 0xFFFFFFF0 plus 20 would wrap to 4 in 32 bits and look as if it
    // lay inside the block.
    const std::vector<text_case> cases = {
        {"inline text", t.build({{t.ascii(TAG_MAKE, "LG")}}), "LG"},
        {"count 0", t.build({{t.raw(TAG_MAKE, 2, 0, 0x41424300)}}), ""},
        {"text one byte past the block", past_end, ""},
        {"text far beyond the block", t.build({{t.raw(TAG_MAKE, 2, 20, 0xFFFFFFF0)}}), ""},
        {"type is not looked at", t.build({{t.raw(TAG_MAKE, 7, 3, 0x41420000)}}), "AB"},
        {"second entry decides", t.build({{t.ascii(TAG_MAKE, "First"), t.ascii(TAG_MAKE, "Second")}}),
         "Second"},
        {"second entry empties it",
         t.build({{t.ascii(TAG_MAKE, "First"), t.raw(TAG_MAKE, 2, 20, 0xFFFFFFF0)}}), ""},
    };
    for (const auto &c : cases) {
        const auto got = extract(c.block);
        EXPECT_EQ(got.outcome, exif_outcome::filled) << c.name;
        EXPECT_STREQ(got.info.make, c.make) << c.name;
        EXPECT_EQ(got.info.has_make, 1) << c.name;
    }
    // DateTime holds at most 63 bytes, the other texts 127.
    const std::string long_text(200, 'x');
    // With 200 characters both texts exceed their limits, and strlen shows that the shortened ones
    // still end in a NUL.
    const auto got = extract(t.build({{t.ascii(TAG_DATETIME, long_text), t.ascii(TAG_SOFTWARE, long_text)}}));
    EXPECT_EQ(std::strlen(got.info.datetime), 63u);
    EXPECT_EQ(std::strlen(got.info.software), 127u);
}

TEST(ReadExifInfo, DecodesNumbersByTheirTypeWhateverTheCount)
{
    using namespace velmora;
    struct number_case {
        const char *name;
        entry e;
        std::uint32_t expected;
    };
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        // The tag 0 is a placeholder that the loop replaces. The bytes 9, 8, 7, 6 of type BYTE
        // give 9 and are not joined into one number, 0xFFFFFFFF of type SLONG does not become -1,
        // and a SHORT with count 0 still gives its 6.
        const std::vector<number_case> cases = {
            {"SHORT", t.short_entry(0, 640), 640},
            {"LONG", t.long_entry(0, 4294967295u), 4294967295u},
            {"BYTE gives its first byte", {0, TIFF_TYPE_BYTE, 4, {9, 8, 7, 6}, {}, {}}, 9},
            {"SLONG stays unsigned", t.raw(0, TIFF_TYPE_SLONG, 1, 0xFFFFFFFF), 4294967295u},
            {"count 0", {0, TIFF_TYPE_SHORT, 0, t.u16(6), {}, {}}, 6},
        };
        for (const auto &c : cases) {
            // The same entry goes in under three tags, one in IFD0 and two in the Exif directory,
            // so all three fields are held to the same decoding.
            entry orientation = c.e, width = c.e, height = c.e;
            orientation.tag = TAG_ORIENTATION;
            width.tag = TAG_PIXEL_X_DIMENSION;
            height.tag = TAG_PIXEL_Y_DIMENSION;
            const auto got =
                extract(t.build({{orientation, t.pointer(TAG_EXIF_POINTER, 1)}, {width, height}}));
            EXPECT_EQ(got.info.orientation, c.expected) << c.name;
            EXPECT_EQ(got.info.width, c.expected) << c.name;
            EXPECT_EQ(got.info.height, c.expected) << c.name;
        }
    }
}

// Each directory carries tags that belong to another one. Of all these entries only the height of
// 480 stands where the reader looks for it.
TEST(ReadExifInfo, RecognisesTagsOnlyInTheirOwnDirectory)
{
    using namespace velmora;
    const tiff t(order::little);
    const std::vector<directory> dirs = {
        {t.short_entry(TAG_IMAGE_WIDTH, 640), t.long_entry(TAG_PIXEL_X_DIMENSION, 700),
         t.ascii(TAG_GPS_LATITUDE_REF, "S"), t.pointer(TAG_EXIF_POINTER, 1)},
        {t.ascii(TAG_MAKE, "Exif dir"), t.long_entry(TAG_PIXEL_Y_DIMENSION, 480),
         t.pointer(TAG_GPS_POINTER, 2), t.pointer(TAG_EXIF_POINTER, 3)},
        {t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}, {0, 1}})},
        {t.long_entry(TAG_PIXEL_X_DIMENSION, 999)},
        {t.ascii(TAG_MODEL, "IFD1"), t.short_entry(TAG_ORIENTATION, 3)},
    };
    // The link of IFD0 is the 4 bytes just before the second directory, which is where the patch
    // writes. No pointer entry leads to the last directory, so this link is the only way to it.
    bytes block = t.build(dirs);
    // IFD0's link names the last directory as IFD1, which is never read.
    patch(block, t.directory_offset(dirs, 1) - 4, t.u32(t.directory_offset(dirs, 4)));
    const auto got = extract(block);
    ASSERT_EQ(got.outcome, exif_outcome::filled);
    // Rules out three wrong sources at once: the image width of 640 and the misplaced 700 in IFD0,
    // and the 999 behind a pointer inside the Exif directory.
    EXPECT_EQ(got.info.has_width, 0);
    EXPECT_EQ(got.info.height, 480u);
    EXPECT_EQ(got.info.has_make, 0);
    EXPECT_EQ(got.info.has_model, 0);
    EXPECT_EQ(got.info.has_orientation, 0);
    // The GPS pointer stands in the Exif directory, where it is not followed. The "S" in IFD0
    // leaves no reference behind either.
    EXPECT_EQ(got.info.has_gps, 0);
    EXPECT_EQ(got.info.gps_lat_ref, 0);
}

TEST(ReadExifInfo, PassesOverUnusableSubDirectoriesAndGoesOn)
{
    using namespace velmora;
    const tiff t(order::big);
    // Comes after the pointer in each block, so finding it shows that the walk went on past the
    // unusable directory.
    const entry make = t.ascii(TAG_MAKE, "LG"); // inline: nothing follows IFD0
    // A directory at the very end whose count promises more than is there.
    const bytes promise = t.u16(3) + bytes(12, 0);
    // The offset at which a second directory would start, which is the end of the built block,
    // where `promise` gets appended. The zero pointer is there only to give IFD0 its size: 8 + 2 +
    // 2 * 12 + 4 = 38. The 3 entries promised need 36 bytes, but 12 follow.
    const std::uint32_t at_end = t.directory_offset({{t.raw(TAG_EXIF_POINTER, 4, 1, 0), make}}, 1);
    struct pointer_case {
        const char *name;
        bytes block;
    };
    // The two highest offsets catch a bounds check done in 32 bits: adding the 2 bytes of the
    // count to 2^32 - 2 would give 0, and to 2^32 - 1 would give 1, both inside the block.
    const std::vector<pointer_case> cases = {
        {"exif directory without entries", t.build({{t.pointer(TAG_EXIF_POINTER, 1), make}, {}})},
        {"exif entries past the block", t.build({{t.raw(TAG_EXIF_POINTER, 4, 1, at_end), make}}) + promise},
        {"gps entries past the block", t.build({{t.raw(TAG_GPS_POINTER, 4, 1, at_end), make}}) + promise},
        {"exif pointer at 2^32 - 2", t.build({{t.raw(TAG_EXIF_POINTER, 4, 1, 0xFFFFFFFE), make}})},
        {"exif pointer at 2^32 - 1", t.build({{t.raw(TAG_EXIF_POINTER, 4, 1, 0xFFFFFFFF), make}})},
        {"gps pointer at 2^32 - 2", t.build({{t.raw(TAG_GPS_POINTER, 4, 1, 0xFFFFFFFE), make}})},
        {"gps pointer at 2^32 - 1", t.build({{t.raw(TAG_GPS_POINTER, 4, 1, 0xFFFFFFFF), make}})},
    };
    for (const auto &c : cases) {
        const auto got = extract(c.block);
        EXPECT_EQ(got.outcome, exif_outcome::filled) << c.name;
        EXPECT_STREQ(got.info.make, "LG") << c.name;
        // A GPS directory that cannot be read leaves has_gps at 0, unlike one that is readable but
        // has no entries, which sets it.
        EXPECT_EQ(got.info.has_width + got.info.has_height + got.info.has_gps, 0) << c.name;
    }
}

TEST(ReadExifInfo, WalksEveryExifPointerInTurn)
{
    using namespace velmora;
    const tiff t(order::little);
    // The second directory replaces the height of 200 with 300 and has no width, so the 100 from
    // the first one stays.
    const auto got = extract(t.build({
        {t.pointer(TAG_EXIF_POINTER, 1), t.pointer(TAG_EXIF_POINTER, 2)},
        {t.long_entry(TAG_PIXEL_X_DIMENSION, 100), t.long_entry(TAG_PIXEL_Y_DIMENSION, 200)},
        {t.long_entry(TAG_PIXEL_Y_DIMENSION, 300)},
    }));
    EXPECT_EQ(got.info.width, 100u);
    EXPECT_EQ(got.info.height, 300u);
}

// has_gps tells only that a GPS directory was walked. A latitude or longitude that was passed over
// stays zero and has no flag of its own, while the altitude has has_gps_alt.
TEST(ReadExifInfo, DecodesGpsEntriesOnlyOfTheRightTypeAndCount)
{
    using namespace velmora;
    struct gps_case {
        const char *name;
        directory gps;
        double lat, lon, alt;
        int has_alt;
    };
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        // 10 + 30/60 + 0/3600 gives the 10.5 expected below.
        const entry lat_10_30 = t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}, {0, 1}});
        const entry alt_7_2 = t.rationals(TAG_GPS_ALTITUDE, {{7, 2}});
        // Same bytes as the good latitude with only the type changed, so the type alone must cause
        // the refusal.
        entry srational = lat_10_30;
        srational.type = TIFF_TYPE_SRATIONAL;
        entry lat_count_2 = t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}});
        entry alt_count_2 = t.rationals(TAG_GPS_ALTITUDE, {{7, 2}, {1, 1}});
        // Tags 1, 3 and 5 are the references for latitude, longitude and altitude. They are
        // applied after the walk, so their place among the entries does not matter, and they sign
        // a value that stayed zero too, giving -0.0. Only an altitude reference of 1 negates; 2
        // and the character '1' do not. Near 2^32, 0xFFFFFFF0 plus 24 bytes would wrap to 8, and
        // 0xFFFFFFF9 plus 8 to 1. A zero denominator gives 0 but still counts as an altitude.
        const std::vector<gps_case> cases = {
            {"no entries", {}, 0.0, 0.0, 0.0, 0},
            {"references alone sign the zeros", {t.ascii(1, "S"), t.ascii(3, "W")}, -0.0, -0.0, 0.0, 0},
            {"south", {t.ascii(1, "S"), lat_10_30}, -10.5, 0.0, 0.0, 0},
            {"lower-case s counts for nothing", {t.ascii(1, "s"), lat_10_30}, 10.5, 0.0, 0.0, 0},
            {"reference of any type and count", {entry{1, 7, 0, {'S'}, {}, {}}, lat_10_30}, -10.5, 0, 0, 0},
            {"reference after the value", {lat_10_30, t.ascii(1, "S")}, -10.5, 0.0, 0.0, 0},
            {"longitude west",
             {t.ascii(3, "W"), t.rationals(TAG_GPS_LONGITUDE, {{12, 1}, {30, 1}, {36, 1}})},
             0.0,
             -12.51,
             0.0,
             0},
            {"SRATIONAL latitude passed over", {srational}, 0.0, 0.0, 0.0, 0},
            {"latitude of count 2 passed over", {lat_count_2}, 0.0, 0.0, 0.0, 0},
            {"latitude near 2^32", {t.raw(TAG_GPS_LATITUDE, 5, 3, 0xFFFFFFF0)}, 0.0, 0.0, 0.0, 0},
            {"below sea level", {t.byte_entry(5, 1), alt_7_2}, 0.0, 0.0, -3.5, 1},
            {"altitude reference 2", {t.byte_entry(5, 2), alt_7_2}, 0.0, 0.0, 3.5, 1},
            {"altitude reference '1'", {t.byte_entry(5, '1'), alt_7_2}, 0.0, 0.0, 3.5, 1},
            {"altitude zero denominator", {t.rationals(TAG_GPS_ALTITUDE, {{7, 0}})}, 0.0, 0.0, 0.0, 1},
            {"altitude of count 2 passed over", {alt_count_2}, 0.0, 0.0, 0.0, 0},
            {"altitude near 2^32", {t.raw(TAG_GPS_ALTITUDE, 5, 1, 0xFFFFFFF9)}, 0.0, 0.0, 0.0, 0},
            {"unsigned rationals",
             {t.rationals(TAG_GPS_ALTITUDE, {{4294967295u, 1}})},
             0,
             0,
             4294967295.0,
             1},
        };
        for (const auto &c : cases) {
            const auto got = extract(gps_block(t, c.gps));
            const exif_info &i = got.info;
            const std::string what = std::string(c.name) + (o == order::big ? " MM" : " II");
            EXPECT_EQ(i.has_gps, 1) << what;
            EXPECT_EQ(i.gps_lat, c.lat) << what;
            EXPECT_EQ(i.gps_lon, c.lon) << what;
            EXPECT_EQ(i.gps_alt, c.alt) << what;
            // Without the sign bits, the case of references alone would pass with plain zeros.
            EXPECT_EQ(std::signbit(i.gps_lat), std::signbit(c.lat)) << what;
            EXPECT_EQ(std::signbit(i.gps_lon), std::signbit(c.lon)) << what;
            EXPECT_EQ(i.has_gps_alt, c.has_alt) << what;
        }
    }
}

TEST(ReadExifInfo, GpsRationalsMustLieWithinTheBlock)
{
    using namespace velmora;
    const tiff t(order::big);
    const std::vector<directory> dirs = {{t.pointer(TAG_GPS_POINTER, 1)},
                                         {t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}, {0, 1}})}};
    // The latitude is the last thing in the block: its 24 bytes end exactly there.
    bytes block = t.build(dirs);
    EXPECT_EQ(extract(block).info.gps_lat, 10.5);
    const std::uint32_t values = t.directory_offset(dirs, 2);
    // The field now names an offset one byte further on, so the 24 bytes would end one past the
    // block. A single missing byte drops the whole latitude.
    patch(block, field_pos(t, dirs, 1, 0), t.u32(values + 1));
    EXPECT_EQ(extract(block).info.gps_lat, 0.0);

    const std::vector<directory> alt_dirs = {{t.pointer(TAG_GPS_POINTER, 1)},
                                             {t.rationals(TAG_GPS_ALTITUDE, {{9, 2}})}};
    bytes alt_block = t.build(alt_dirs);
    EXPECT_EQ(extract(alt_block).info.gps_alt, 4.5);
    patch(alt_block, field_pos(t, alt_dirs, 1, 0), t.u32(t.directory_offset(alt_dirs, 2) + 1));
    // The altitude has its own flag, so the refusal shows there and not just as a zero.
    EXPECT_EQ(extract(alt_block).info.has_gps_alt, 0);
}

// A later GPS directory signs only what it decoded itself; the first one
// signs whatever the record holds.
TEST(ReadExifInfo, SeveralGpsPointersNeverFlipAValueBack)
{
    using namespace velmora;
    const tiff t(order::little);
    // Gives -10.5, -20 and -3.5. Applying the references once more to these would turn them
    // positive, which is what the cases below look for.
    const directory first = {t.ascii(1, "S"),    t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}, {0, 1}}),
                             t.ascii(3, "W"),    t.rationals(TAG_GPS_LONGITUDE, {{20, 1}, {0, 1}, {0, 1}}),
                             t.byte_entry(5, 1), t.rationals(TAG_GPS_ALTITUDE, {{7, 2}})};
    struct multi_case {
        const char *name;
        std::vector<directory> dirs;
        double lat, lon, alt;
    };
    const entry two_pointers[] = {t.pointer(TAG_GPS_POINTER, 1), t.pointer(TAG_GPS_POINTER, 2)};
    // The second longitude of 30 has no reference beside it and still comes out as -30, because
    // the W from the first directory stays in the record. In the last case the first pointer is
    // unusable, so the second directory counts as the first one walked and signs zeros it did not
    // decode.
    const std::vector<multi_case> cases = {
        {"second without entries", {{two_pointers[0], two_pointers[1]}, first, {}}, -10.5, -20.0, -3.5},
        {"second supplies the longitude only",
         {{two_pointers[0], two_pointers[1]},
          first,
          {t.rationals(TAG_GPS_LONGITUDE, {{30, 1}, {0, 1}, {0, 1}})}},
         -10.5,
         -30.0,
         -3.5},
        {"second repeats the reference only",
         {{two_pointers[0], two_pointers[1]}, first, {t.ascii(1, "S")}},
         -10.5,
         -20.0,
         -3.5},
        {"first signs its undecoded altitude, second leaves it",
         {{two_pointers[0], two_pointers[1]},
          {t.byte_entry(5, 1)},
          {t.ascii(1, "S"), t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}, {0, 1}})}},
         -10.5,
         0.0,
         -0.0},
        {"a pointer passed over is no first walk",
         {{t.raw(TAG_GPS_POINTER, 4, 1, 0xFFFFFFFF), two_pointers[1]},
          {},
          {t.ascii(1, "S"), t.ascii(3, "W")}},
         -0.0,
         -0.0,
         0.0},
    };
    for (const auto &c : cases) {
        const auto got = extract(t.build(c.dirs));
        const exif_info &i = got.info;
        EXPECT_EQ(i.gps_lat, c.lat) << c.name;
        EXPECT_EQ(i.gps_lon, c.lon) << c.name;
        EXPECT_EQ(i.gps_alt, c.alt) << c.name;
        // Several expected values are -0.0, which only the sign bit tells from 0.0.
        EXPECT_EQ(std::signbit(i.gps_lat), std::signbit(c.lat)) << c.name;
        EXPECT_EQ(std::signbit(i.gps_lon), std::signbit(c.lon)) << c.name;
        EXPECT_EQ(std::signbit(i.gps_alt), std::signbit(c.alt)) << c.name;
        EXPECT_EQ(i.has_gps, 1) << c.name;
    }
}

// Damage beyond the header never makes the data invalid, and nothing is read
// outside the block (the sanitizer build checks every prefix and every byte).
TEST(ReadExifInfo, DamageBeyondTheHeaderIsPassedOver)
{
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        const bytes block = full_block(t);
        // From the first length at which IFD0's offset of 8 lies within the block.
        for (std::size_t n = velmora::TIFF_HEADER_SIZE + 1; n <= block.size(); ++n) {
            // Starting at 9 bytes matters: with 8 or fewer, the header or the offset of IFD0 would
            // be refused as invalid.
            const bytes prefix(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
            const auto got = extract(prefix);
            EXPECT_NE(got.outcome, exif_outcome::invalid) << n << " bytes of " << hex(block);
            // The report goes into a shared buffer that the next round writes again, so it is
            // copied before it is looked at. A record from a cut block must still give a closed
            // JSON object.
            velmora::write_json_report(got.info);
            const std::string report = velmora::g_json_buf;
            EXPECT_TRUE(report.front() == '{' && report.back() == '}') << report;
        }
        // The header bytes are left alone, because damage there may rightly make the block
        // invalid.
        for (std::size_t pos = velmora::TIFF_HEADER_SIZE; pos < block.size(); ++pos) {
            // In the high byte of a count or offset, 0xFF takes the value close to 2^32 and 0x7F
            // close to 2^31, where sums in 32 bits would go wrong; 0x00 makes counts and offsets
            // small or zero.
            for (std::uint8_t value : {0x00, 0x7F, 0xFF}) {
                bytes damaged = block;
                damaged[pos] = value;
                EXPECT_NE(extract(damaged).outcome, exif_outcome::invalid) << pos;
            }
        }
    }
}
