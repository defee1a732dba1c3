/*
 * Runs exif_read over JPEG files and checks the JSON text it answers with. Some inputs are built
 * in memory as TIFF directories, wrapped in JPEG segments and written to a temporary directory;
 * others are sample files on disk. The answers share one buffer that the next call overwrites, so
 * a test that needs an earlier answer copies it into a std::string first.
 */
#include "support/builder.h"
#include "file_io.h"
#include "tiff.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <optional>

using namespace build;

namespace {

const char *const CANNOT_OPEN = R"({"error":"cannot open file"})";
const char *const NOT_JPEG = R"({"error":"not a JPEG file"})";
const char *const INVALID = R"({"error":"invalid EXIF data"})";

std::string data_file(const char *name)
{
    return std::string(VELMORA_TEST_DATA_DIR) + "/" + name;
}

// The name case.jpg is reused, so a case replaces the file of the one before it. Returning a
// std::string copies the answer out of the shared buffer.
std::string read_bytes(const temp_dir &dir, const bytes &content)
{
    const std::string path = dir.write("case.jpg", content);
    return exif_read(path.c_str());
}

// A block with every field, each as long as it can be and every text byte
// in need of an escape after the first.
bytes largest_block(const tiff &t)
{
    using namespace velmora;
    const std::string escaped_text = "a" + std::string(126, '"');
    const std::uint32_t max = 4294967295u;
    // The number given to pointer() is a position in this list: IFD0 is 0, the EXIF directory 1
    // and the GPS directory 2. The references S, W and 1 make the three GPS numbers negative,
    // which adds a minus sign to each.
    return t.build({
        {t.ascii(TAG_MAKE, escaped_text), t.ascii(TAG_MODEL, escaped_text),
         t.ascii(TAG_DATETIME, std::string(63, '\\')), t.long_entry(TAG_ORIENTATION, max),
         t.ascii(TAG_SOFTWARE, escaped_text), t.pointer(TAG_EXIF_POINTER, 1), t.pointer(TAG_GPS_POINTER, 2)},
        {t.long_entry(TAG_PIXEL_X_DIMENSION, max), t.long_entry(TAG_PIXEL_Y_DIMENSION, max)},
        {t.ascii(TAG_GPS_LATITUDE_REF, "S"), t.rationals(TAG_GPS_LATITUDE, {{max, 1}, {max, 1}, {max, 1}}),
         t.ascii(TAG_GPS_LONGITUDE_REF, "W"), t.rationals(TAG_GPS_LONGITUDE, {{max, 1}, {max, 1}, {max, 1}}),
         t.byte_entry(TAG_GPS_ALTITUDE_REF, 1), t.rationals(TAG_GPS_ALTITUDE, {{max, 1}})},
    });
}

// Sets a locale for the test process and restores the previous one.
class scoped_locale {
  public:
    // The string that setlocale returns may be overwritten by a later call, so it is copied into
    // previous_ before the body switches the locale.
    explicit scoped_locale(const char *name) : previous_(std::setlocale(LC_ALL, nullptr))
    {
        // A null result means the locale is unavailable; the old one then stays in force and
        // active() tells the test.
        active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~scoped_locale() { std::setlocale(LC_ALL, previous_.c_str()); }
    scoped_locale(const scoped_locale &) = delete;
    scoped_locale &operator=(const scoped_locale &) = delete;
    bool active() const { return active_; }

  private:
    std::string previous_;
    bool active_ = false;
};

} // namespace

TEST(ExifRead, AnswersEachOutcomeWithItsText)
{
    using namespace velmora;
    const tiff t(order::big);
    const bytes orientation_only = t.build({{t.short_entry(TAG_ORIENTATION, 6)}});
    // A TIFF header takes 8 bytes, so 7 is the longest block that is too short for one.
    bytes seven = t.header(8);
    seven.pop_back();
    // The APP1 length field claims 40 bytes more than the file holds.
    const bytes cut_segment =
        SOI + segment_with_length(0xE1, static_cast<std::uint16_t>(orientation_only.size() + 48),
                                  exif_payload(orientation_only));
    struct outcome_case {
        const char *name;
        bytes file;
        const char *expected;
    };
    // A broken TIFF header gives the invalid-data error, while a directory that claims 500 entries
    // over 30 bytes gives an empty object. A make with count 0 is left out, yet one of control
    // bytes is reported as an empty string. In the cut segment, 48 is 2 for the length field
    // itself, 6 for the Exif mark and the 40 absent bytes.
    const std::vector<outcome_case> cases = {
        {"empty file", {}, CANNOT_OPEN},
        {"one byte", {0xFF}, NOT_JPEG},
        {"PNG", png({png_chunk("IEND", {})}), NOT_JPEG},
        {"FF D9", {0xFF, 0xD9, 0xFF, 0xD8}, NOT_JPEG},
        {"SOI alone", SOI, "{}"},
        {"no EXIF segment", jpeg({app0_jfif(), scan()}), "{}"},
        {"TIFF block of 7 bytes", jpeg({exif_app1(seven), scan()}), INVALID},
        {"mark IM", jpeg({exif_app1(t.header("IM", 42, 8) + bytes(6, 0))}), INVALID},
        {"IFD0 without entries", jpeg({exif_app1(t.build({{}})), scan()}), "{}"},
        {"only unreported tags", jpeg({exif_app1(t.build({{t.short_entry(0x0100, 640)}}))}), "{}"},
        {"make that comes out empty", jpeg({exif_app1(t.build({{t.raw(TAG_MAKE, 2, 0, 0)}}))}), "{}"},
        {"make of control bytes", jpeg({exif_app1(t.build({{t.ascii(TAG_MAKE, "\x01\x02")}}))}),
         R"({"make":""})"},
        {"orientation alone", jpeg({app0_jfif(), exif_app1(orientation_only), scan()}),
         R"({"orientation":6})"},
        {"segment cut by the end of the file", cut_segment, R"({"orientation":6})"},
        {"damaged IFD0", jpeg({exif_app1(t.header(8) + t.u16(500) + bytes(30, 0))}), "{}"},
    };
    temp_dir dir;
    for (const auto &c : cases)
        EXPECT_EQ(read_bytes(dir, c.file), c.expected) << c.name << ": " << hex(c.file);
}

TEST(ExifRead, CannotOpenWhatCannotBeLoaded)
{
    temp_dir dir;
    EXPECT_STREQ(exif_read(nullptr), CANNOT_OPEN);
    EXPECT_STREQ(exif_read(dir.file("missing.jpg").c_str()), CANNOT_OPEN);
    EXPECT_STREQ(exif_read(dir.path().c_str()), CANNOT_OPEN);
    // The file starts as a valid JPEG and is then stretched one byte past the limit, so size alone
    // causes the refusal.
    const std::string big = dir.write("big.jpg", jpeg({exif_app1(tiff(order::big).build({{}}))}));
    std::filesystem::resize_file(big, velmora::FILE_SIZE_LIMIT + 1);
    EXPECT_STREQ(exif_read(big.c_str()), CANNOT_OPEN);
}

TEST(ExifRead, ReturnsOneBufferThatEachCallOverwrites)
{
    const std::string sample = data_file("canon_eos_600d_gps_mm.jpg");
    const char *first = exif_read(sample.c_str());
    const std::string long_report = first;
    // The length guarantees that the 10 characters compared below, from position 3 on, lie within
    // the old text; "{}" and its NUL take positions 0 to 2.
    ASSERT_GT(long_report.size(), 100u);
    temp_dir dir;
    const std::string bare = dir.write("bare.jpg", SOI);
    // Both sides are char pointers, so this compares addresses, not text.
    EXPECT_EQ(exif_read(bare.c_str()), first);
    EXPECT_STREQ(first, "{}");
    // Only the new text and its NUL were written.
    EXPECT_EQ(std::string(first + 3, 10), long_report.substr(3, 10));
    EXPECT_EQ(exif_read(nullptr), first);
    EXPECT_STREQ(first, CANNOT_OPEN);
}

TEST(ExifRead, ReportsTheShippedSamples)
{
    struct sample_case {
        const char *file;
        const char *expected;
    };
    // One literal uses the delimiter json because its text holds a closing parenthesis followed by
    // a quote, which would end a plain raw string early.
    const std::vector<sample_case> cases = {
        {"apple_iphone_xr_tiny_gps.jpg",
         R"({"make":"Apple","model":"iPhone XR","datetime":"2020:09:02 18:52:42","gps_lat":43.859469,)"
         R"("gps_lon":15.503283,"gps_alt":0.9,"width":3024,"height":2268,"software":"paint.net 4.2.13"})"},
        {"canon_eos_600d_gps_mm.jpg",
         R"({"make":"Canon","model":"Canon EOS 600D","datetime":"2015:07:24 22:52:15","gps_lat":37.746765,)"
         R"("gps_lon":-119.529883,"gps_alt":1960.0,"orientation":1,)"
         R"json("software":"Adobe Photoshop Lightroom 6.1 (Windows)"})json"},
        {"fujifilm_finepix_s1pro_gps_west.jpg",
         R"({"make":"FUJIFILM","model":"FinePixS1Pro","datetime":"2002:07:19 13:28:10","gps_lat":54.989667,)"
         R"("gps_lon":-1.914167,"width":2400,"height":1600,"orientation":1,"software":"Adobe Photoshop 7.0"})"},
        {"nikon_d3100_gps.jpg",
         R"({"make":"NIKON CORPORATION","model":"NIKON D3100","datetime":"2017:06:05 22:30:47",)"
         R"("gps_lat":44.420743,"gps_lon":8.939333,"gps_alt":0.0,"width":200,"height":134,"orientation":1,)"
         R"("software":"GIMP 2.8.16"})"},
        {"no_exif_hopper.jpg", "{}"},
        {"pngsuite_ct1n0g04_text.png", NOT_JPEG},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(exif_read(data_file(c.file).c_str()), c.expected) << c.file;
}

TEST(ExifRead, GivesTheSameReportForEitherByteOrder)
{
    using namespace velmora;
    // Latitude is 10 + 30/60 + 0 = 10.5, negative for S; altitude is 7/2 = 3.5, negative for
    // reference 1. The block has a W reference but no longitude, so the sign falls on a zero and
    // prints as -0.000000. The make loses its trailing space.
    const char *expected =
        R"({"make":"Canon","datetime":"2015:07:24 22:52:15","gps_lat":-10.500000,)"
        R"("gps_lon":-0.000000,"gps_alt":-3.5,"width":5184,"height":3456,"orientation":8})";
    temp_dir dir;
    for (order o : {order::little, order::big}) {
        const tiff t(o);
        const bytes block = t.build({
            {t.ascii(TAG_MAKE, "Canon "), t.ascii(TAG_DATETIME, "2015:07:24 22:52:15"),
             t.pointer(TAG_EXIF_POINTER, 1), t.short_entry(TAG_ORIENTATION, 8),
             t.pointer(TAG_GPS_POINTER, 2)},
            {t.long_entry(TAG_PIXEL_X_DIMENSION, 5184), t.short_entry(TAG_PIXEL_Y_DIMENSION, 3456)},
            {t.ascii(TAG_GPS_LATITUDE_REF, "S"), t.rationals(TAG_GPS_LATITUDE, {{10, 1}, {30, 1}, {0, 1}}),
             t.ascii(TAG_GPS_LONGITUDE_REF, "W"), t.byte_entry(TAG_GPS_ALTITUDE_REF, 1),
             t.rationals(TAG_GPS_ALTITUDE, {{7, 2}})},
        });
        EXPECT_EQ(read_bytes(dir, jpeg({app0_jfif(), exif_app1(block), scan()})), expected)
            << (o == order::big ? "MM" : "II");
    }
}

TEST(ExifRead, TheLargestReportHas1075Characters)
{
    temp_dir dir;
    for (order o : {order::little, order::big}) {
        const std::string text = read_bytes(dir, jpeg({exif_app1(largest_block(tiff(o))), scan()}));
        EXPECT_EQ(text.size(), 1075u) << text;
        // Parsing shows that the escapes form valid JSON, which the length alone cannot, and that
        // the width keeps its full unsigned value.
        const auto parsed = nlohmann::json::parse(text);
        EXPECT_EQ(parsed.size(), 10u) << text;
        EXPECT_EQ(parsed.at("width"), 4294967295u);
    }
}

// The host's locale is its own: a decimal comma must not reach the JSON, and
// the library must not change what the host set.
TEST(ExifRead, NumbersIgnoreTheHostsDecimalComma)
{
    const std::string sample = data_file("canon_eos_600d_gps_mm.jpg");
    const std::string in_c_locale = exif_read(sample.c_str());
    const scoped_locale german("de_DE.UTF-8");
    ASSERT_TRUE(german.active()) << "the locale de_DE.UTF-8 is missing; generate it (see .ci/run)";
    // Without a comma really in force, the comparison below would pass without testing anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const std::string before = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(exif_read(sample.c_str()), in_c_locale);
    // Two equal reports could both hold commas, so the decimal points are checked as well.
    EXPECT_NE(in_c_locale.find(R"("gps_lat":37.746765,"gps_lon":-119.529883,"gps_alt":1960.0)"),
              std::string::npos)
        << in_c_locale;
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}
