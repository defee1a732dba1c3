#include "hostile_shapes.h"
#include "strip.h"
#include "support/builder.h"
#include "tiff.h"
#include "tiff_blank.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace build;
using namespace velmora;

namespace {

using zero_ranges = std::vector<std::pair<std::size_t, std::size_t>>; // offset, size

bytes zeroed(bytes b, const zero_ranges &ranges)
{
    for (auto [offset, size] : ranges)
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(offset), size, std::uint8_t{0});
    return b;
}

bytes blanked(const bytes &tiff_block, int mode)
{
    bytes out = tiff_block;
    blank_exif_tiff(tiff_block, out, mode);
    return out;
}

struct outcome {
    int result;
    bytes output;
};

// The result and what the destination holds afterwards; EE when it was
// not created.
outcome strip_bytes(const bytes &source, int mode)
{
    temp_dir dir;
    const std::string destination = dir.file("out.jpg");
    const int result = exif_strip(dir.write("in.jpg", source).c_str(), destination.c_str(), mode);
    return {result, std::filesystem::exists(destination) ? read_all(destination) : bytes{0xEE}};
}

std::string order_name(order o)
{
    return o == order::big ? "MM " : "II ";
}

// IFD0 with the device texts, the date, the orientation and both pointers;
// the Exif directory; the GPS directory with a position and an altitude.
// Offsets in the block:
//   IFD0 at 8, entries at 10 + 12 i: Make, Model, Orientation, Software,
//   DateTime, Exif pointer, GPS pointer (82..94), link 94..98;
//   Exif directory 98..116; GPS directory 116..166, link 166..170;
//   "Canon" 170..176, "GIMP 2.10" 176..186, the date 186..206, the
//   latitude 206..230, the altitude 230..238. "EOS" sits in its entry.
bytes camera_tiff(order o)
{
    const tiff t(o);
    return t.build({
        {t.ascii(TAG_MAKE, "Canon"), t.ascii(TAG_MODEL, "EOS"), t.short_entry(TAG_ORIENTATION, 6),
         t.ascii(TAG_SOFTWARE, "GIMP 2.10"), t.ascii(TAG_DATETIME, "2024:01:02 03:04:05"),
         t.pointer(TAG_EXIF_POINTER, 1), t.pointer(TAG_GPS_POINTER, 2)},
        {t.long_entry(TAG_PIXEL_X_DIMENSION, 640)},
        {t.ascii(TAG_GPS_LATITUDE_REF, "N"), t.rationals(TAG_GPS_LATITUDE, {{52, 1}, {31, 1}, {1234, 100}}),
         t.byte_entry(TAG_GPS_ALTITUDE_REF, 0), t.rationals(TAG_GPS_ALTITUDE, {{345, 10}})},
    });
}

// What each mode zeroes in camera_tiff: the GPS pointer entry, the GPS
// directory with its link, the rationals; then the Make and Model entries,
// the Software entry and the two texts.
const zero_ranges CAMERA_GPS = {{82, 12}, {116, 54}, {206, 32}};
const zero_ranges CAMERA_GPS_AND_DEVICE = {{82, 12}, {116, 54}, {206, 32}, {10, 24}, {46, 12}, {170, 16}};

struct blank_case {
    std::string name;
    bytes tiff_block;
    int mode;
    zero_ranges zeroes; // empty: the block stays as it is
};

std::vector<blank_case> blank_cases_in(order o)
{
    const tiff t(o);
    const std::string name = order_name(o);

    // GPS entries of every kind. IFD0 8..26; GPS directory 26..128; the
    // LONG pair 128..136, the SRATIONAL 136..144, the DOUBLE 144..152; then
    // 40 bytes of AB to 192.
    const bytes odd_gps = t.build({{t.pointer(TAG_GPS_POINTER, 1)},
                                   {t.raw(27, 13, 100, 160), // unknown types are left alone
                                    t.raw(28, 0, 100, 160),
                                    {7, 4, 2, t.u32(1) + t.u32(2), {}, {}},
                                    {8, 10, 1, t.rational(5, 1), {}, {}},
                                    {9, 12, 1, bytes(8, 0x11), {}, {}},
                                    {10, 3, 2, t.u16(1) + t.u16(2), {}, {}}, // four bytes: in the entry
                                    t.raw(2, 5, 3, 180),                     // 180 + 24 passes the end
                                    t.raw(29, 2, 0xFFFFFFFF, 0xFFFFFFFF)}}) +
                          bytes(40, 0xAB);

    // IFD0 8..26, GPS directory 26..40 and its link 40..44.
    const bytes gps_last =
        t.build({{t.pointer(TAG_GPS_POINTER, 1)}, {t.byte_entry(TAG_GPS_ALTITUDE_REF, 1)}});
    const bytes no_link(gps_last.begin(), gps_last.end() - 4);
    const bytes half_link(gps_last.begin(), gps_last.end() - 2);
    const bytes repeated = t.build({{t.pointer(TAG_GPS_POINTER, 1), t.pointer(TAG_GPS_POINTER, 1)},
                                    {t.byte_entry(TAG_GPS_ALTITUDE_REF, 1)}});
    const bytes padding(64, 0xAB);
    const bytes gps_past_block = t.build({{t.raw(TAG_GPS_POINTER, 4, 1, 0xFFFFFFFE)}}) + padding;
    const bytes gps_count_too_big = t.build({{t.raw(TAG_GPS_POINTER, 4, 1, 30)}}) + padding; // AB AB entries
    // A GPS pointer to offset 2: that "directory" counts the 42 of the
    // header and reaches over IFD0 to 512, but the header stays.
    const bytes into_header = t.build({{t.raw(TAG_GPS_POINTER, 4, 1, 2)}}) + bytes(520, 0);

    // IFD0 8..50, then CD to 70. Make's text ends at the block end, Model's
    // one byte past it; Software's fits in its entry.
    const bytes texts =
        t.build({{t.raw(TAG_MAKE, 2, 10, 60), t.raw(TAG_MODEL, 2, 10, 61), t.ascii(TAG_SOFTWARE, "abc")}}) +
        bytes(20, 0xCD);

    // Two GPS entries ending exactly at the block end, with IFD0 over the
    // header: its count is the 42 there and its second entry starts at 16.
    const bytes gps_entry = t.u16(TAG_GPS_POINTER) + bytes(10, 0);
    const bytes exact = t.header(8) + t.u16(2) + gps_entry + gps_entry;
    const bytes over_header = t.header(2) + bytes(8, 0) + gps_entry + bytes(480, 0);

    return {
        {name + "mode 1: GPS pointer, directory and values", camera_tiff(o), EXIF_STRIP_GPS, CAMERA_GPS},
        {name + "mode 2: also device entries and texts", camera_tiff(o), EXIF_STRIP_GPS_AND_DEVICE,
         CAMERA_GPS_AND_DEVICE},
        {name + "GPS values by type, size and bounds", odd_gps, EXIF_STRIP_GPS, {{10, 12}, {26, 126}}},
        {name + "GPS directory at the block end, link outside",
         no_link,
         EXIF_STRIP_GPS,
         {{10, 12}, {26, 14}}},
        {name + "GPS link partly outside stays", half_link, EXIF_STRIP_GPS, {{10, 12}, {26, 14}}},
        {name + "repeated GPS pointers", repeated, EXIF_STRIP_GPS, {{10, 24}, {38, 18}}},
        {name + "GPS directory past the block: entry only", gps_past_block, EXIF_STRIP_GPS, {{10, 12}}},
        {name + "GPS directory too long: entry only", gps_count_too_big, EXIF_STRIP_GPS, {{10, 12}}},
        {name + "GPS directory over the header", into_header, EXIF_STRIP_GPS, {{8, 504}}},
        {name + "device texts within the block only", texts, EXIF_STRIP_GPS_AND_DEVICE, {{10, 36}, {60, 10}}},
        {name + "mode 1 leaves device texts", texts, EXIF_STRIP_GPS, {}},
        {name + "entries ending at the block end", exact, EXIF_STRIP_GPS, {{10, 24}}},
        {name + "IFD0 over the header", over_header, EXIF_STRIP_GPS, {{16, 12}}},
    };
}

// Blocks that fail a header or IFD0 test, and an empty IFD0.
std::vector<blank_case> unchanged_cases_in(order o)
{
    const tiff t(o);
    const tiff other(o == order::big ? order::little : order::big);
    const std::string name = order_name(o);
    const bytes ifd0 = t.u16(1) + t.u16(TAG_GPS_POINTER) + bytes(10, 0) + t.u32(0);
    const bytes whole = t.header(8) + ifd0;
    const bytes magic_in_other_order = other.header(o == order::big ? "MM" : "II", 42, 8) + ifd0;
    const bytes one_short(whole.begin(), whole.end() - 5); // the entry lacks its last byte
    const auto at = [&](std::uint32_t offset) { return t.header(offset) + ifd0; };

    std::vector<blank_case> cases = {
        {name + "seven byte block", bytes(whole.begin(), whole.begin() + 7), 0, {}},
        {name + "42 in the other byte order", magic_in_other_order, 0, {}},
        {name + "last entry one byte past the end", one_short, 0, {}},
        {name + "count one byte past the end", at(static_cast<std::uint32_t>(whole.size() - 1)), 0, {}},
        {name + "IFD0 offset 2^32 - 2", at(0xFFFFFFFE), 0, {}},
        {name + "IFD0 offset 2^32 - 1", at(0xFFFFFFFF), 0, {}},
        {name + "empty IFD0", t.header(8) + t.u16(0) + t.u32(0), 0, {}},
    };
    for (auto &c : cases)
        c.mode = EXIF_STRIP_GPS_AND_DEVICE;
    return cases;
}

} // namespace

TEST(BlankExifTiff, ZeroesWhatEachModeRemovesInBothByteOrders)
{
    for (order o : {order::little, order::big}) {
        for (const auto &c : blank_cases_in(o)) {
            const bytes out = blanked(c.tiff_block, c.mode);
            const bytes expected = zeroed(c.tiff_block, c.zeroes);
            EXPECT_EQ(out, expected) << c.name << ": " << difference(out, expected);
            // The header is never touched.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, c.tiff_block.begin())) << c.name;
        }
    }
}

TEST(BlankExifTiff, LeavesBlocksThatFailTheHeaderOrBoundsTestsUnchanged)
{
    for (order o : {order::little, order::big}) {
        for (const auto &c : unchanged_cases_in(o))
            EXPECT_EQ(blanked(c.tiff_block, c.mode), c.tiff_block) << c.name;
    }
}

TEST(BlankExifTiff, ReadsEveryMarkButMmAsLittleEndian)
{
    const tiff le(order::little);
    const bytes ifd0 = le.u16(1) + le.u16(TAG_GPS_POINTER) + bytes(10, 0) + le.u32(0);
    for (const char *mark : {"II", "XY", "IM", "\0\0"}) {
        const bytes block = le.header(std::string_view(mark, 2), 42, 8) + ifd0;
        EXPECT_EQ(blanked(block, EXIF_STRIP_GPS), zeroed(block, {{10, 12}})) << hex(block);
    }
}

TEST(StripJpeg, EndsThePassAsTheMarkersSay)
{
    const bytes app0 = app0_jfif();
    const bytes tail = scan() + bytes{0x00, 0x11} + exif_app1(camera_tiff(order::little)) + bytes{0x22};
    struct pass_case {
        const char *name;
        bytes source;
        int result;
        bytes output;
    };
    const std::vector<pass_case> cases = {
        {"SOI alone", SOI, 0, SOI},
        {"a single last byte is dropped", SOI + bytes{0xFF}, 0, SOI},
        {"single byte after a segment", jpeg({app0, {0x12}}), 0, jpeg({app0})},
        {"non-FF byte: the rest is copied", jpeg({app0, {0x12, 0xFF, 0xE1, 0x00}}), 0,
         jpeg({app0, {0x12, 0xFF, 0xE1, 0x00}})},
        {"non-FF right after SOI", SOI + bytes{0x00, 0x01, 0x02}, 0, SOI + bytes{0x00, 0x01, 0x02}},
        {"SOS: the rest is copied, EXIF after the scan included", jpeg({app0, tail}), 0, jpeg({app0, tail})},
        {"EOI ends the pass", jpeg({app0, EOI, tail}), 0, jpeg({app0, EOI})},
        {"standalone markers stepped", jpeg({marker(0xD0), marker(0xD7), marker(0x00), marker(0x01), tail}),
         0, jpeg({marker(0xD0), marker(0xD7), marker(0x00), marker(0x01), tail})},
        {"standalone marker at the very end", SOI + marker(0xD3), 0, SOI + marker(0xD3)},
        {"fill bytes FF FF are a segment", jpeg({{0xFF, 0xFF, 0x00, 0x02}, tail}), 0,
         jpeg({{0xFF, 0xFF, 0x00, 0x02}, tail})},
        {"a fill byte swallowing the marker", jpeg({app0, {0xFF}, app0, tail}), -1, jpeg({app0})},
        {"second SOI has a length field", jpeg({{0xFF, 0xD8, 0x00, 0x04, 0xAA, 0xBB}, tail}), 0,
         jpeg({{0xFF, 0xD8, 0x00, 0x04, 0xAA, 0xBB}, tail})},
        {"segment marker alone", SOI + marker(0xE0), -1, SOI},
        {"segment marker with three bytes", jpeg({app0, {0xFF, 0xE0, 0x00}}), -1, jpeg({app0})},
        {"length field 0", jpeg({app0, segment_with_length(0xE2, 0, {}), tail}), -1, jpeg({app0})},
        {"length field 1", jpeg({app0, segment_with_length(0xE2, 1, {}), tail}), -1, jpeg({app0})},
        {"segment one byte past the end", jpeg({app0, segment_with_length(0xFE, 6, {'a', 'b', 'c'})}), -1,
         jpeg({app0})},
        {"segment ending at the end", jpeg({app0, segment(0xFE, text("abc"))}), 0,
         jpeg({app0, segment(0xFE, text("abc"))})},
        {"truncated EXIF segment", jpeg({app0, segment_with_length(0xE1, 0x100, exif_payload({}))}), -1,
         jpeg({app0})},
    };
    for (const auto &c : cases) {
        for (int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
            const outcome got = strip_bytes(c.source, mode);
            EXPECT_EQ(got.result, c.result) << c.name << ", mode " << mode;
            EXPECT_EQ(got.output, c.output)
                << c.name << ", mode " << mode << ": " << difference(got.output, c.output);
        }
    }
}

TEST(StripJpeg, TreatsEveryExifSegmentBeforeTheScanByTheMode)
{
    const bytes le = camera_tiff(order::little);
    const bytes be = camera_tiff(order::big);
    const bytes xmp = segment(0xE1, text("http://ns.adobe.com/xap/1.0/") + bytes{0} + text("<x:xmpmeta/>"));
    const bytes kept_before = app0_jfif() + segment(0xE2, text("ICC_PROFILE") + bytes{0, 1, 1, 0xAA});
    const bytes kept_between = xmp + segment(0xED, text("Photoshop 3.0") + bytes{0, '8', 'B', 'I', 'M'}) +
                               segment(0xFE, text("a comment"));
    // Not EXIF segments: written unchanged in every mode.
    const bytes not_exif = segment(0xE1, text("Exif") + bytes{0, 1} + le) +       // wrong identifier
                           segment_with_length(0xE1, 7, text("Exif") + bytes{0}); // length below 8
    const bytes short_exif = exif_app1(bytes(le.begin(), le.begin() + 7));        // a TIFF block of 7 bytes
    const bytes after_scan = scan() + exif_app1(le);

    const bytes source =
        SOI + kept_before + exif_app1(le) + kept_between + exif_app1(be) + short_exif + not_exif + after_scan;
    const std::vector<std::pair<int, bytes>> expected = {
        {EXIF_STRIP_ALL, SOI + kept_before + kept_between + not_exif + after_scan},
        {EXIF_STRIP_GPS, SOI + kept_before + exif_app1(zeroed(le, CAMERA_GPS)) + kept_between +
                             exif_app1(zeroed(be, CAMERA_GPS)) + short_exif + not_exif + after_scan},
        {EXIF_STRIP_GPS_AND_DEVICE, SOI + kept_before + exif_app1(zeroed(le, CAMERA_GPS_AND_DEVICE)) +
                                        kept_between + exif_app1(zeroed(be, CAMERA_GPS_AND_DEVICE)) +
                                        short_exif + not_exif + after_scan},
    };
    temp_dir dir;
    for (const auto &[mode, output] : expected) {
        const outcome got = strip_bytes(source, mode);
        EXPECT_EQ(got.result, 0) << "mode " << mode;
        EXPECT_EQ(got.output, output) << "mode " << mode << ": " << difference(got.output, output);
        if (mode != EXIF_STRIP_ALL) {
            EXPECT_EQ(got.output.size(), source.size()) << "mode " << mode;
        }
        EXPECT_EQ(exif_has_gps(dir.write("copy.jpg", got.output).c_str()), 0) << "mode " << mode;
    }
}

// The copy of a blanked segment is the source's bytes between the zeroed
// ranges, whether the file is all in memory, the segment lies beyond the
// first window or the scan goes from file to file, and whether its ranges
// are few or a costly block's thousands.
TEST(StripJpeg, WritesEachBlankedBlockAsBlankExifTiffMakesIt)
{
    std::vector<std::pair<std::string, bytes>> blocks;
    for (const order o : {order::little, order::big}) {
        blocks.emplace_back(order_name(o) + "camera", camera_tiff(o));
        blocks.emplace_back(order_name(o) + "ordinary", ordinary_tiff(o, 4096));
        for (const hostile_shape shape : HOSTILE_SHAPES)
            for (const std::size_t count : {std::size_t{2}, std::size_t{40}, largest_count(shape, o)})
                blocks.emplace_back(order_name(o) + shape_name(shape) + " " + std::to_string(count),
                                    hostile_tiff(shape, o, count));
    }
    const bytes large_scan = segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes(200 << 10, 0x11);
    const bytes before_window = segment(0xE2, bytes(65000, 1)) + segment(0xE2, bytes(9000, 2));
    for (const auto &[name, tiff_block] : blocks) {
        for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
            const bytes kept = blanked(tiff_block, mode);
            const std::vector<std::pair<std::string, std::pair<bytes, bytes>>> layouts = {
                {"in memory", {jpeg({exif_app1(tiff_block), scan()}), jpeg({exif_app1(kept), scan()})}},
                {"beyond the first window",
                 {jpeg({before_window, exif_app1(tiff_block), scan()}),
                  jpeg({before_window, exif_app1(kept), scan()})}},
                {"before a long scan",
                 {jpeg({exif_app1(tiff_block), large_scan}), jpeg({exif_app1(kept), large_scan})}},
            };
            for (const auto &[layout, files] : layouts) {
                const outcome got = strip_bytes(files.first, mode);
                EXPECT_EQ(got.result, 0) << name << ", " << layout << ", mode " << mode;
                EXPECT_TRUE(got.output == files.second) << name << ", " << layout << ", mode " << mode << ": "
                                                        << difference(got.output, files.second);
            }
        }
    }
}

// A small file read whole goes out as one piece under every mode: the ranges
// that modes 1 and 2 zero are zeroed where the reader holds the file, not
// written as pieces of their own between the kept bytes.
TEST(StripJpeg, WritesASmallFileReadWholeAsOnePiece)
{
    struct counted {
        std::size_t pieces = 0;
        bytes copy;
    };
    const byte_sink counting{[](void *context, const iovec *pieces, std::size_t count) {
                                 auto &seen = *static_cast<counted *>(context);
                                 seen.pieces += count;
                                 for (std::size_t i = 0; i < count; ++i) {
                                     const auto *from = static_cast<const std::uint8_t *>(pieces[i].iov_base);
                                     seen.copy.insert(seen.copy.end(), from, from + pieces[i].iov_len);
                                 }
                                 return io_result{};
                             },
                             nullptr};
    temp_dir dir;
    for (const order o : {order::little, order::big}) {
        const bytes tiff_block = camera_tiff(o);
        const std::string source = dir.write("in.jpg", jpeg({app0_jfif(), exif_app1(tiff_block), scan()}));
        for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
            auto file = byte_reader::open(source.c_str());
            ASSERT_TRUE(file);
            container kind{};
            ASSERT_TRUE(recognise_container(*file, kind));
            counted seen;
            output_file output(byte_sink{counting.put, &seen}, file->size());
            EXPECT_TRUE(write_stripped(*file, kind, mode, output, true)) << order_name(o) << "mode " << mode;
            EXPECT_EQ(seen.pieces, 1u) << order_name(o) << "mode " << mode;
            const bytes expected = jpeg({app0_jfif(), exif_app1(blanked(tiff_block, mode)), scan()});
            EXPECT_TRUE(seen.copy == expected)
                << order_name(o) << "mode " << mode << ": " << difference(seen.copy, expected);
        }
    }
}
