// The harnesses' judgements: a check that passes everything would make every
// fuzzing run look clean.
#include "builder.h"
#include "checks.h"

#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

using namespace build;

namespace {

struct report_case {
    std::string text;
    bool well_formed;
};

TEST(ReportCheck, AcceptsTheReportsAndRefusesEveryOtherShape)
{
    const std::vector<report_case> cases = {
        {"{}", true},
        {R"({"error":"cannot open file"})", true},
        {R"({"error":"not a JPEG file"})", true},
        {R"({"error":"invalid EXIF data"})", true},
        {R"({"make":"Canon","model":"EOS 600D","datetime":"2012:01:01 10:00:00","gps_lat":-33.5,)"
         R"("gps_lon":18.000001,"gps_alt":-0.0,"width":4294967295,"height":0,"orientation":6,)"
         R"("software":"a\tb\"c\\d\n\r"})",
         true},
        {R"({"orientation":6})", true},
        {"{\"make\":\"\xC3\xA9\xFF\"}", true}, // bytes are copied without a character set
        {R"({"gps_lat":0.000000,"gps_lon":-0.000000})", true},
        {"", false},
        {"{", false},
        {"{}}", false},
        {"{} ", false},
        {R"({ "make":"x"})", false},
        {R"({"make":"x",})", false},
        {R"({"make":"x")", false},
        {R"({"make":"x})", false},
        {R"({"maker":"x"})", false},
        {R"({"model":"x","make":"y"})", false},
        {R"({"make":"x","make":"y"})", false},
        {R"({"gps_lat":1.0})", false},
        {R"({"gps_lon":1.0})", false},
        {R"({"gps_alt":1.0})", false},
        {R"({"gps_lat":1.0,"gps_lon":1.0,"width":1,"gps_alt":1.0})", false},
        {R"({"make":5})", false},
        {R"({"width":"5"})", false},
        {R"({"width":-5})", false},
        {R"({"width":5.0})", false},
        {R"({"gps_lat":1,5,"gps_lon":2,5})", false}, // a decimal comma
        {R"({"gps_lat":.5,"gps_lon":1})", false},
        {R"({"gps_lat":01,"gps_lon":1})", false},
        {"{\"make\":\"a\nb\"}", false},
        {R"({"make":"a\x"})", false},
        {R"({"make":"a\u00"})", false},
        {R"({"error":"something else"})", false},
        {R"({"error":"not a JPEG file","make":"x"})", false},
        {R"({"make":"x","error":"not a JPEG file"})", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fuzz::report_fault(c.text).empty(), c.well_formed) << c.text;
}

struct scan_case {
    std::string name;
    bytes file;
    bool reaches;
};

TEST(StripPassWalk, ReachesTheScanOnlyOverWholeSegments)
{
    const bytes app0 = app0_jfif();
    const bytes app0_cut(app0.begin(), app0.end() - 1);
    const std::vector<scan_case> cases = {
        {"segments, then the scan", jpeg({app0, exif_app1({}), scan()}), true},
        {"RST and TEM markers before the scan", jpeg({marker(0xD0), marker(0x01), scan()}), true},
        {"SOS with no bytes after its marker", jpeg({marker(0xDA)}), true},
        {"EOI first", jpeg({EOI, scan()}), false},
        {"a segment running past the end", jpeg({app0_cut}), false},
        {"a length field below 2", jpeg({segment_with_length(0xE0, 1, {}), scan()}), false},
        {"a byte other than FF", jpeg({bytes{0x00}, scan()}), false},
        {"a segment marker with fewer than 4 bytes", jpeg({bytes{0xFF, 0xE0, 0x00}}), false},
        {"SOI alone", SOI, false},
        {"not a JPEG", png({}), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fuzz::strip_pass_reaches_scan(c.file), c.reaches) << c.name << ": " << hex(c.file);
}

TEST(StripInput, TheWholeInputIsTheFileAndItsHashChoosesTheModesAlike)
{
    // The hash's last step is one to one in the last byte, so the 256 endings
    // of one file meet every choice once.
    std::map<int, int> modes;
    for (int last = 0; last <= 0xFF; ++last) {
        const bytes data = {0xFF, 0xD8, 0xFF, static_cast<std::uint8_t>(last)};
        const auto input = fuzz::split_strip_input(data);
        EXPECT_EQ(input.file.size(), data.size());
        ++modes[input.mode];
    }
    const std::map<int, int> expected = {
        {EXIF_STRIP_ALL, 84}, {EXIF_STRIP_GPS, 84}, {EXIF_STRIP_GPS_AND_DEVICE, 84}, {3, 1}, {-1, 1},
        {INT_MIN, 1},         {INT_MAX, 1}};
    EXPECT_EQ(modes, expected);
    EXPECT_TRUE(fuzz::split_strip_input({}).file.empty());
}

TEST(StripInput, AFilesEndingDoesNotFixItsMode)
{
    // Real JPEG files end in FF D9: the mode must not follow from that.
    std::map<int, int> modes;
    for (std::uint8_t b = 0; b < 30; ++b)
        ++modes[fuzz::split_strip_input(jpeg({segment(0xFE, {b}), scan()})).mode];
    for (const int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE})
        EXPECT_GT(modes[mode], 0) << mode;
}

TEST(StripInput, TheModeChoosingByteChoosesEachMode)
{
    const bytes file = jpeg({app0_jfif(), scan()});
    constexpr int modes[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE, 3, -1,
                             INT_MIN,        INT_MAX};
    for (const int mode : modes) {
        const bytes seed = file + bytes{fuzz::mode_choosing_byte(file, mode)};
        EXPECT_EQ(fuzz::split_strip_input(seed).mode, mode);
    }
}

} // namespace
