/*
 * Writes small hand-built JPEG and PNG files to a temporary directory, passes each path to
 * exif_has_gps and compares the answer. In these cases 1 means that IFD0 of the first EXIF segment
 * lists the GPS pointer, 0 that a file starting as a JPEG has none to be found there, and -1 that
 * the file does not start as a JPEG. One group of cases is built once per byte order, another
 * varies the TIFF header by hand, and the last two tests take a cut-off segment and sample photos
 * from the test data directory.
 */
#include "support/builder.h"
#include "gps_probe.h"
#include "tiff.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

using namespace build;
using velmora::TAG_EXIF_POINTER;
using velmora::TAG_GPS_POINTER;
using velmora::TAG_MAKE;

namespace {

struct probe_case {
    std::string name;
    bytes file;
    int expected;
};

std::vector<probe_case> cases_in(order o)
{
    const tiff t(o);
    const std::string tag = o == order::big ? "MM " : "II ";
    // The second argument of pointer is the index of the directory it leads to, in the list given
    // to build: 1 is the GPS directory after IFD0.
    const bytes with_gps =
        t.build({{t.ascii(TAG_MAKE, "Canon"), t.pointer(TAG_GPS_POINTER, 1)}, {t.byte_entry(1, 'N')}});
    const bytes without_gps = t.build({{t.ascii(TAG_MAKE, "Canon")}});
    // IFD0 of two entries ending exactly at the end of the block, GPS first.
    const bytes exact =
        t.header(8) + t.u16(2) + t.u16(TAG_GPS_POINTER) + bytes(10, 0) + t.u16(TAG_MAKE) + bytes(10, 0);
    // `exact` is 8 + 2 + 12 + 12 = 34 bytes long. With 33 the GPS entry, which comes first, is
    // still whole, yet the expected answer is 0: a directory counts only if all its entries fit.
    const bytes one_short(exact.begin(), exact.end() - 1);
    // Type 2, a text type, and a target far outside the block. The answer is still 1, because the
    // tag number alone decides.
    const bytes odd_pointer =
        t.header(8) + t.u16(1) + t.u16(TAG_GPS_POINTER) + t.u16(2) + t.u32(1) + t.u32(0xFFFFFFF0);
    // The pointer only in the Exif sub-directory, or only in IFD1.
    const bytes in_exif_ifd = t.build({{t.pointer(TAG_EXIF_POINTER, 1)}, {t.long_entry(TAG_GPS_POINTER, 0)}});
    // build does not chain the two directories, so the link to IFD1 is written by hand. It goes to
    // byte 22, after the 8-byte header, the 2-byte count and the single 12-byte entry of IFD0.
    bytes in_ifd1 = t.build({{t.ascii(TAG_MAKE, "Canon")}, {t.long_entry(TAG_GPS_POINTER, 0)}});
    const bytes link = t.u32(t.directory_offset({{t.ascii(TAG_MAKE, "Canon")}}, 1));
    std::copy(link.begin(), link.end(), in_ifd1.begin() + 8 + 2 + 12);
    // IFD0 at offset 2 overlaps the header: its count is the 42 there, and
    // its second entry starts at byte 16.
    const bytes over_header = t.header(2) + bytes(8, 0) + t.u16(TAG_GPS_POINTER) + bytes(490, 0);

    // The two huge offsets test for wrap-around: in 32 bits, adding the two bytes of the count
    // gives 0 and 1, which would seem to lie inside the block. In the case over the header, 42
    // entries from byte 4 need 4 + 504 = 508 bytes, exactly the length of the block.
    return {
        {tag + "gps pointer", jpeg({app0_jfif(), exif_app1(with_gps), scan()}), 1},
        {tag + "no gps pointer", jpeg({exif_app1(without_gps), scan()}), 0},
        {tag + "entries end at the block end", jpeg({exif_app1(exact)}), 1},
        {tag + "last entry one byte past", jpeg({exif_app1(one_short)}), 0},
        {tag + "pointer of any type and target", jpeg({exif_app1(odd_pointer)}), 1},
        {tag + "pointer only in the Exif directory", jpeg({exif_app1(in_exif_ifd)}), 0},
        {tag + "pointer only in IFD1", jpeg({exif_app1(in_ifd1)}), 0},
        {tag + "empty IFD0", jpeg({exif_app1(t.header(8) + t.u16(0) + t.u32(0))}), 0},
        {tag + "IFD0 offset past the block", jpeg({exif_app1(t.header(0xFFFFFFFE) + bytes(20, 0))}), 0},
        {tag + "IFD0 offset at 2^32 - 1", jpeg({exif_app1(t.header(0xFFFFFFFF) + bytes(20, 0))}), 0},
        {tag + "IFD0 over the header", jpeg({exif_app1(over_header)}), 1},
        {tag + "only the first EXIF segment counts", jpeg({exif_app1(without_gps), exif_app1(with_gps)}), 0},
    };
}

} // namespace

TEST(HasGps, LooksForTheGpsPointerInIfd0InBothByteOrders)
{
    temp_dir dir;
    for (order o : {order::little, order::big}) {
        for (const auto &c : cases_in(o))
            EXPECT_EQ(exif_has_gps(dir.write("case.jpg", c.file).c_str()), c.expected)
                << c.name << ": " << hex(c.file);
    }
}

TEST(HasGps, JudgesTheHeaderByItsOwnRules)
{
    const tiff le(order::little);
    const tiff be(order::big);
    // One entry in little-endian order. A mark other than MM is read as little-endian, so IM and
    // XY find it; MM turns the bytes 2A 00 into 0x2A00 instead of 42, and the block is refused.
    const bytes gps_ifd = le.u16(1) + le.u16(TAG_GPS_POINTER) + bytes(10, 0);
    const std::vector<probe_case> cases = {
        {"mark IM read as little-endian", jpeg({exif_app1(le.header("IM", 42, 8) + gps_ifd)}), 1},
        {"mark XY read as little-endian", jpeg({exif_app1(le.header("XY", 42, 8) + gps_ifd)}), 1},
        {"MM followed by 2A 00", jpeg({exif_app1(le.header("MM", 42, 8) + gps_ifd)}), 0},
        {"II followed by 00 2A", jpeg({exif_app1(be.header("II", 42, 8) + gps_ifd)}), 0},
        {"seven byte block", jpeg({exif_app1(bytes{'I', 'I', 42, 0, 8, 0, 0})}), 0},
        {"empty block", jpeg({exif_app1({})}), 0},
        {"no EXIF segment", jpeg({app0_jfif(), scan()}), 0},
        {"soi alone", SOI, 0},
        {"one byte", {0xFF}, -1},
        {"png", png({png_chunk("IEND", {})}), -1},
        {"starts with FF D9", bytes{0xFF, 0xD9}, -1},
    };
    temp_dir dir;
    for (const auto &c : cases)
        EXPECT_EQ(exif_has_gps(dir.write("case.jpg", c.file).c_str()), c.expected)
            << c.name << ": " << hex(c.file);
}

TEST(HasGps, ReadsTheTiffBlockOfATruncatedSegment)
{
    const tiff t(order::big);
    // The 200 zeros behind the directories absorb the cut of 150 bytes: the segment's length then
    // promises more than the file holds, while IFD0 is still complete.
    const bytes whole = jpeg({exif_app1(t.build({{t.pointer(TAG_GPS_POINTER, 1)}, {}}) + bytes(200, 0))});
    const bytes truncated(whole.begin(), whole.end() - 150);
    temp_dir dir;
    EXPECT_EQ(exif_has_gps(dir.write("cut.jpg", truncated).c_str()), 1);
}

TEST(HasGps, AnswersForTheShippedSamples)
{
    const std::vector<std::pair<const char *, int>> samples = {
        {"apple_iphone_xr_tiny_gps.jpg", 1},
        {"canon_eos_600d_gps_mm.jpg", 1},
        {"nikon_d3100_gps.jpg", 1},
        {"fujifilm_finepix_s1pro_gps_west.jpg", 1},
        {"no_exif_hopper.jpg", 0},
        {"pngsuite_ct1n0g04_text.png", -1},
        {"pixel_export_text_itxt_iccp.png", -1},
    };
    for (const auto &[name, expected] : samples) {
        const std::string path = std::string(VELMORA_TEST_DATA_DIR) + "/" + name;
        EXPECT_EQ(exif_has_gps(path.c_str()), expected) << name;
    }
}
