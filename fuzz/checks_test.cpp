// The harnesses' judgements: a check that passes everything would make every
// fuzzing run look clean.
#include "checks.h"
#include "oracles.h"
#include "support/builder.h"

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
    // RST and TEM markers carry no length, so the walk must step over two bytes for them. A length
    // field counts its own two bytes, hence 1 cannot be valid, and a marker with its length takes
    // four bytes, one more than FF E0 00 provides. The SOS marker alone counts as reaching the
    // scan.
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
    // The 252 choices below 0xFC make 3 times 84, and the four from 0xFC to 0xFF give one odd mode
    // each, 256 in total.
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
    // Thirty files that differ in one comment byte and end alike. How the modes spread depends on
    // the hash, so the test asks just that each valid mode turns up.
    for (std::uint8_t b = 0; b < 30; ++b)
        ++modes[fuzz::split_strip_input(jpeg({segment(0xFE, {b}), scan()})).mode];
    for (const int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE})
        EXPECT_GT(modes[mode], 0) << mode;
}

TEST(StripInput, TheModeChoosingByteChoosesEachMode)
{
    const bytes file = jpeg({app0_jfif(), scan()});
    // These seven are the modes split_strip_input can return. If the search found no byte for one
    // of them, its fallback 0 would show below as a wrong mode.
    constexpr int modes[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE, 3, -1,
                             INT_MIN,        INT_MAX};
    for (const int mode : modes) {
        const bytes seed = file + bytes{fuzz::mode_choosing_byte(file, mode)};
        EXPECT_EQ(fuzz::split_strip_input(seed).mode, mode);
    }
}

constexpr std::uint16_t TAG_MAKE = 0x010F;
constexpr std::uint16_t TAG_MODEL = 0x0110;
constexpr std::uint16_t TAG_ORIENTATION = 0x0112;
constexpr std::uint16_t TAG_SOFTWARE = 0x0131;
constexpr std::uint16_t TAG_EXIF_POINTER = 0x8769;
constexpr std::uint16_t TAG_GPS_POINTER = 0x8825;

// IFD0 whose last entry is the GPS pointer, as cameras write it.
bytes gps_last_tiff(order o, const directory &gps)
{
    const tiff t(o);
    // The second argument of pointer is the index of a directory in the list given to build, so 1
    // means gps. Several expected reports below rely on the make and the orientation 6 set here.
    return t.build(
        {{t.ascii(TAG_MAKE, "Velmora"), t.short_entry(TAG_ORIENTATION, 6), t.pointer(TAG_GPS_POINTER, 1)},
         gps});
}

// The oracle answers 1 for a GPS pointer, 0 for none and -1 for what is no JPEG. An empty GPS
// directory still gives 1, as the pointer's presence decides.
TEST(HasGpsOracle, FindsTheGpsPointerWhereverItStandsInIfd0)
{
    for (const order o : {order::little, order::big}) {
        const tiff t(o);
        EXPECT_EQ(fuzz::expected_has_gps(jpeg({exif_app1(gps_last_tiff(o, {})), scan()})), 1);
        const bytes first = t.build({{t.pointer(TAG_GPS_POINTER, 1), t.ascii(TAG_MAKE, "x")}, {}});
        EXPECT_EQ(fuzz::expected_has_gps(jpeg({exif_app1(first), scan()})), 1);
        const bytes none = t.build({{t.ascii(TAG_MAKE, "x"), t.pointer(TAG_EXIF_POINTER, 1)}, {}});
        EXPECT_EQ(fuzz::expected_has_gps(jpeg({exif_app1(none), scan()})), 0);
    }
}

TEST(HasGpsOracle, KeepsTheProbesOwnRules)
{
    const tiff le(order::little);
    const bytes with_gps = gps_last_tiff(order::little, {});
    // The mark is spoilt but the rest stays little-endian, so the pointer is still found; the
    // report oracle, in contrast, expects an error for a block marked XX.
    bytes odd_mark = with_gps;
    odd_mark[0] = odd_mark[1] = 'X'; // read as little-endian
    // IFD0 announces two entries of 12 bytes each, but 12 zero bytes follow. The answer is 0, not
    // -1.
    bytes cut_ifd0 = le.header(8) + le.u16(2) + bytes(12, 0);
    EXPECT_EQ(fuzz::expected_has_gps(jpeg({exif_app1(odd_mark), scan()})), 1);
    EXPECT_EQ(fuzz::expected_has_gps(jpeg({exif_app1(cut_ifd0), scan()})), 0);
    EXPECT_EQ(fuzz::expected_has_gps(jpeg({exif_app1({}), exif_app1(with_gps), scan()})),
              0); // the first only
    EXPECT_EQ(fuzz::expected_has_gps(jpeg({app0_jfif(), scan()})), 0);
    EXPECT_EQ(fuzz::expected_has_gps(jpeg({scan(), exif_app1(with_gps)})), 0);
    // A segment that runs past the end gives the bytes present.
    EXPECT_EQ(fuzz::expected_has_gps(SOI + segment_with_length(0xE1, 0xFFFF, exif_payload(with_gps))), 1);
    EXPECT_EQ(fuzz::expected_has_gps(png({})), -1);
    EXPECT_EQ(fuzz::expected_has_gps({}), -1);
    EXPECT_EQ(fuzz::expected_has_gps(SOI), 0);
}

// Each quote becomes two bytes in the report, a backslash and the quote, and the 250-byte limit
// tested below counts both.
std::string escaped_quotes(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "\\\"";
    return out;
}

struct report_oracle_case {
    std::string name;
    bytes file;
    std::string report;
};

TEST(ReportOracle, DecodesAndFormatsEachField)
{
    for (const order o : {order::little, order::big}) {
        const tiff t(o);
        // Latitude: 33 + 55/60 + 45.32/3600 = 33.929256, negative for S. Longitude: 18 + 25/60 +
        // 1.711/3600 = 18.417142, negative for W. Altitude: 1234/10 = 123.4, negative because the
        // reference byte is 1.
        const directory gps = {
            t.ascii(1, "S"),    t.rationals(2, {{33, 1}, {55, 1}, {4532, 100}}),
            t.ascii(3, "W"),    t.rationals(4, {{18, 1}, {25, 1}, {1711, 1000}}),
            t.byte_entry(5, 1), t.rationals(6, {{1234, 10}}),
        };
        const directory exif = {t.long_entry(0xA002, 4000), t.short_entry(0xA003, 3000)};
        // The quotes, the tab and the backslash must come out escaped, and the two spaces at the
        // end of the software text must go.
        const directory ifd0 = {
            t.ascii(TAG_MAKE, "Velmora"),           t.ascii(TAG_MODEL, "Test \"Camera\"\t1\\"),
            t.short_entry(TAG_ORIENTATION, 6),      t.ascii(TAG_SOFTWARE, "seeds 1.0  "),
            t.ascii(0x0132, "2026:12:25 06:00:00"), t.pointer(TAG_EXIF_POINTER, 1),
            t.pointer(TAG_GPS_POINTER, 2)};
        // Once the GPS pointer exists, missing coordinates print as zero: 36/3600 gives longitude
        // 0.010000 beside latitude 0.000000. A zero denominator counts as 0, so 7/0 degrees and 30
        // minutes make 0.5, and a lower-case s does not negate. 125 escaped quotes fill 250 bytes,
        // so the last two of 127 are left out. Bytes 01, 02 and 1B are dropped but 7F stays.
        const std::vector<report_oracle_case> cases = {
            {"every field", jpeg({exif_app1(t.build({ifd0, exif, gps})), scan()}),
             R"({"make":"Velmora","model":"Test \"Camera\"\t1\\","datetime":"2026:12:25 06:00:00",)"
             R"("gps_lat":-33.929256,"gps_lon":-18.417142,"gps_alt":-123.4,"width":4000,"height":3000,)"
             R"("orientation":6,"software":"seeds 1.0"})"},
            {"degrees and minutes",
             jpeg({exif_app1(gps_last_tiff(o, {t.ascii(1, "S"), t.rationals(2, {{10, 1}, {30, 1}, {0, 1}})})),
                   scan()}),
             R"({"make":"Velmora","gps_lat":-10.500000,"gps_lon":0.000000,"orientation":6})"},
            {"seconds",
             jpeg({exif_app1(gps_last_tiff(o, {t.rationals(4, {{0, 1}, {0, 1}, {36, 1}})})), scan()}),
             R"({"make":"Velmora","gps_lat":0.000000,"gps_lon":0.010000,"orientation":6})"},
            {"references alone sign the zeros",
             jpeg({exif_app1(gps_last_tiff(o, {t.ascii(1, "S"), t.ascii(3, "W")})), scan()}),
             R"({"make":"Velmora","gps_lat":-0.000000,"gps_lon":-0.000000,"orientation":6})"},
            {"a lower-case reference and a zero denominator",
             jpeg({exif_app1(gps_last_tiff(o, {t.ascii(1, "s"), t.rationals(2, {{7, 0}, {30, 1}, {0, 1}})})),
                   scan()}),
             R"({"make":"Velmora","gps_lat":0.500000,"gps_lon":0.000000,"orientation":6})"},
            {"a text of 127 quotes stops at 250 bytes",
             jpeg({exif_app1(t.build({{t.ascii(TAG_MAKE, std::string(127, '"'))}})), scan()}),
             "{\"make\":\"" + escaped_quotes(125) + "\"}"},
            {"control bytes dropped, a text of them kept empty",
             jpeg({exif_app1(t.build({{t.ascii(TAG_MAKE, "\x01\x02"), t.ascii(TAG_MODEL, "a\x7f\x1bz")}})),
                   scan()}),
             "{\"make\":\"\",\"model\":\"a\x7fz\"}"},
            {"no EXIF segment", jpeg({app0_jfif(), scan()}), "{}"},
            {"IFD0 without entries", jpeg({exif_app1(t.build({{}})), scan()}), "{}"},
            {"a header of another mark", jpeg({exif_app1(t.header("XX", 42, 8) + t.u16(0)), scan()}),
             R"({"error":"invalid EXIF data"})"},
            {"IFD0 past the block", jpeg({exif_app1(t.header(8)), scan()}),
             R"({"error":"invalid EXIF data"})"},
            {"a PNG", png({}), R"({"error":"not a JPEG file"})"},
            {"nothing", {}, R"({"error":"cannot open file"})"},
        };
        // The whole text is compared, so key order and the count of decimals matter too; the hex
        // dump lets a failing file be rebuilt.
        for (const auto &c : cases)
            EXPECT_EQ(fuzz::expected_report(c.file), c.report) << c.name << ": " << hex(c.file);
    }
}

TEST(ReportOracle, SeesTheGpsFieldOnlyAsAKey)
{
    EXPECT_TRUE(fuzz::report_has_gps_field(R"({"gps_lat":0.000000,"gps_lon":0.000000})"));
    // Here gps_lat stands with escaped quotes inside the make, where a search for the bare name
    // would be fooled.
    EXPECT_FALSE(fuzz::report_has_gps_field(R"({"make":"\"gps_lat\":1"})"));
    EXPECT_FALSE(fuzz::report_has_gps_field("{}"));
}

TEST(StripOracle, AllLeavesOutTheExifSegmentsAndKeepsXmp)
{
    const bytes tiff_block = gps_last_tiff(order::big, {});
    const bytes xmp = xmp_app1("<x:xmpmeta/>");
    const bytes comment = segment(0xFE, text("kept"));
    // Two EXIF segments stand among pieces that must survive in their order; the second has no
    // TIFF block behind its identifier and still has to go.
    const bytes file =
        jpeg({app0_jfif(), exif_app1(tiff_block), xmp, comment, exif_app1({}), marker(0xD0), scan()});
    const auto pass = fuzz::jpeg_strip_pass(file);
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->reaches_scan);
    EXPECT_EQ(fuzz::without_exif_pieces(file, *pass),
              jpeg({app0_jfif(), xmp, comment, marker(0xD0), scan()}));
    // An APP1 too short for the identifier is not an EXIF segment.
    const bytes short_app1 = segment(0xE1, text("Exif"));
    const bytes kept = jpeg({short_app1, scan()});
    EXPECT_EQ(fuzz::without_exif_pieces(kept, *fuzz::jpeg_strip_pass(kept)), kept);
}

TEST(StripOracle, EndsAsThePassEnds)
{
    const bytes exif = exif_app1(gps_last_tiff(order::little, {}));
    // EOI ends the pass: it is kept, and the text after it is left out.
    const bytes after_eoi = jpeg({exif, EOI, text("trailing")});
    EXPECT_EQ(fuzz::without_exif_pieces(after_eoi, *fuzz::jpeg_strip_pass(after_eoi)), jpeg({EOI}));
    // At a byte that is no marker the pass stops too, but here the rest is kept as it stands.
    const bytes not_marker = jpeg({exif, text("data")});
    EXPECT_EQ(fuzz::without_exif_pieces(not_marker, *fuzz::jpeg_strip_pass(not_marker)),
              jpeg({text("data")}));
    // A lone FF cannot form a marker and is dropped, which leaves SOI.
    const bytes one_left = jpeg({exif, bytes{0xFF}});
    EXPECT_EQ(fuzz::without_exif_pieces(one_left, *fuzz::jpeg_strip_pass(one_left)), SOI);
    // From here on there is no pass to follow, and so no copy: a segment that lacks its last byte,
    // a segment header of three bytes, and a PNG.
    const bytes cut = exif_app1(bytes(20, 0));
    EXPECT_FALSE(fuzz::jpeg_strip_pass(SOI + bytes(cut.begin(), cut.end() - 1)));
    EXPECT_FALSE(fuzz::jpeg_strip_pass(jpeg({bytes{0xFF, 0xE0, 0x00}})));
    EXPECT_FALSE(fuzz::jpeg_strip_pass(png({})));
}

TEST(StripOracle, PngLosesItsMetadataChunksAndWhatIsCutOff)
{
    const bytes ihdr = png_chunk("IHDR", bytes(13, 0));
    const bytes idat = png_chunk("IDAT", {1, 2, 3});
    const bytes iend = png_chunk("IEND", {});
    // The text and eXIf chunks must go while tIME stays. After IEND comes a chunk that announces 9
    // data bytes and has 5, so it is cut off and must not reach the copy.
    const bytes file = png({ihdr, png_chunk("tEXt", text("a\0b")), png_chunk("eXIf", bytes(8, 0)), idat,
                            png_chunk("iTXt", text("c")), png_chunk("zTXt", text("d")),
                            png_chunk("tIME", bytes(7, 1)), iend}) +
                       bytes{0, 0, 0, 9, 'I', 'D', 'A', 'T', 0, 0, 0, 0, 0};
    EXPECT_EQ(fuzz::png_copy(file), png({ihdr, idat, png_chunk("tIME", bytes(7, 1)), iend}));
    EXPECT_TRUE(fuzz::png_copy(jpeg({scan()})).empty());
}

} // namespace

namespace {

struct plain_case {
    const char *name;
    bytes file;
    std::vector<std::string> positions; // the finds' kinds without devices, in order
    std::size_t with_devices;           // how many finds with them
};

// Keeps what stands before the @ of each find; without an @, find gives npos and the whole text is
// kept.
std::vector<std::string> kinds_of(const std::vector<std::string> &finds)
{
    std::vector<std::string> out;
    for (const std::string &f : finds)
        out.push_back(f.substr(0, f.find('@')));
    return out;
}

TEST(PlainPrivacyFinder, FindsEachShapeWhereReadersLookAndNowhereElse)
{
    const tiff t(order::big);
    // IFD0 points to the Exif directory, and that one, not IFD0, to the GPS directory, so the
    // finder has to follow two steps. The make raises the count from 1 to 2 when devices are asked
    // for.
    const bytes gps_in_exif_directory =
        t.build({{t.ascii(TAG_MAKE, "VelmoraCam"), t.pointer(TAG_EXIF_POINTER, 1)},
                 {t.pointer(TAG_GPS_POINTER, 2)},
                 {t.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}});
    // GPSLatitude is a position and Model a device, hence one find without devices and two with
    // them.
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"1\" "
                   "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Model=\"VX\"",
                   "");
    // The length 2 is given because the literal begins with a NUL, at which a string_view made
    // from the pointer alone would end.
    const bytes record = iptc_dataset(2, 0, std::string_view("\x00\x04", 2)) + iptc_dataset(2, 90, "Oslo");
    // The same IPTC record counts inside Photoshop resource 0x0404 and after the image, but
    // dataset 2:90 without the leading 2:0 does not. EXIF in a comment or after the image does not
    // count either. The last segment has length 3, which leaves one payload byte, too few for the
    // identifier even though the full payload follows in the file.
    const std::vector<plain_case> cases = {
        {"GPS behind the Exif pointer", jpeg({exif_app1(gps_in_exif_directory), scan()}), {"tiff.gps"}, 2},
        {"XMP names", jpeg({xmp_app1(packet), scan()}), {"xmp.GPSLatitude"}, 2},
        {"IPTC among Photoshop's resources",
         jpeg({photoshop_app13({photoshop_resource(0x0404, record)}), scan()}),
         {"iptc.90"},
         1},
        {"IPTC after the image", jpeg({scan()}) + record, {"iptc.90"}, 1},
        {"EXIF in a comment", jpeg({segment(0xFE, exif_payload(gps_in_exif_directory)), scan()}), {}, 0},
        {"EXIF after the image", jpeg({scan()}) + exif_payload(gps_in_exif_directory), {}, 0},
        {"an IPTC dataset alone", jpeg({scan()}) + iptc_dataset(2, 90, "Oslo"), {}, 0},
        {"a segment shorter than its identifier",
         SOI + segment_with_length(0xE1, 3, exif_payload(gps_in_exif_directory)) + scan(),
         {},
         0},
    };
    for (const plain_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kinds_of(fuzz::plain_privacy_finds(c.file, false)), c.positions);
        EXPECT_EQ(fuzz::plain_privacy_finds(c.file, true).size(), c.with_devices);
    }
}

} // namespace

namespace {

// Where mpf_file puts the second image's offset: its TIFF header lies 10
// bytes into the file, its entries 50 bytes into that.
constexpr std::size_t SECOND_OFFSET_AT = 10 + 50 + 16 + 8;

// Takes the file by value, so the caller's stays as it was. The file must reach at least through
// byte 87: 10 + 50 + 16 + 8 is 84, and the field has four bytes.
bytes with_second_offset(bytes file, std::uint32_t offset)
{
    const bytes field = be32(offset);
    std::copy(field.begin(), field.end(), file.begin() + SECOND_OFFSET_AT);
    return file;
}

// Reads the four bytes as big-endian, as be32 wrote them. The casts come before the shifts, since
// a byte of 0x80 or more shifted by 24 would not fit a 32-bit int.
std::uint32_t second_offset(const bytes &file)
{
    return std::uint32_t{file[SECOND_OFFSET_AT]} << 24 | std::uint32_t{file[SECOND_OFFSET_AT + 1]} << 16 |
           std::uint32_t{file[SECOND_OFFSET_AT + 2]} << 8 | file[SECOND_OFFSET_AT + 3];
}

struct mpf_case {
    const char *name;
    bytes source, copy;
    std::string fault; // the start of the message, empty for none
};

TEST(MpfOracle, EveryEntryMustLandOnItsImageWhereTheSourcesIndexIsSound)
{
    const bytes exif = exif_app1(tiff(order::big).build({{tiff(order::big).ascii(TAG_MAKE, "VelmoraCam")}}));
    // These scan bytes differ from those of scan(), so that an entry landing on another image is
    // noticed.
    const bytes second_scan = segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes{0x77, 0x66} + bytes{0xFF, 0xD9};
    const bytes source = mpf_file({exif, scan()}, jpeg({exif, second_scan}));
    // The copy without the EXIF segments, its index pointed at the second
    // image where it now lies.
    const bytes copy = mpf_file({scan()}, jpeg({second_scan}));
    const std::uint32_t moved = second_offset(copy);
    // The 8 added stands for the marker, the length and the four identifier bytes before the TIFF
    // header, from which offsets count. The source's old offset is too large once the EXIF is
    // gone. Junk and EOI after the scan data may be missing from the copy, but a data byte 66
    // changed to 67 fails. Moving the source's own offset by 1 makes its index unsound, and then
    // even a 0 in the copy passes.
    const std::vector<mpf_case> cases = {
        {"the index pointed at the moved image", source, copy, ""},
        {"the offset written as 0", source, with_second_offset(copy, 0), "entry 2 lost its offset"},
        {"the offset counted from the segment", source, with_second_offset(copy, moved + 8),
         "entry 2 points past the copy"},
        {"the offset two bytes short", source, with_second_offset(copy, moved - 2), "entry 2 does not land"},
        {"the offset left as it was", source, with_second_offset(copy, second_offset(source)),
         "entry 2 points past the copy"},
        {"another image's scan", source, mpf_file({scan()}, jpeg({scan()})), "entry 2 does not land"},
        {"the index gone", source, jpeg({scan()}) + jpeg({second_scan}), "the copy has lost"},
        {"what follows the scan's entropy-coded bytes left out",
         mpf_file({exif, scan()},
                  jpeg({exif, segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes{0x77, 0xFF, 0xD0, 0x66} +
                                  segment(0xE2, text("junk")) + bytes{0xFF, 0xD9}})),
         mpf_file({scan()}, jpeg({segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes{0x77, 0xFF, 0xD0, 0x66}})),
         ""},
        {"a restart marker's bytes changed", source,
         mpf_file({scan()},
                  jpeg({segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes{0x77, 0x67} + bytes{0xFF, 0xD9}})),
         "entry 2 does not land"},
        {"a source whose second image is no JPEG", with_second_offset(source, second_offset(source) + 1),
         with_second_offset(copy, 0), ""},
        {"a source without an index", jpeg({exif, scan()}), jpeg({scan()}), ""},
    };
    for (const mpf_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fault = fuzz::mpf_fault(c.source, c.copy);
        EXPECT_EQ(fault.substr(0, c.fault.size()), c.fault) << fault;
        // For a case without a fault, the prefix compared above is empty and matches whatever came
        // back, so this line catches an unexpected message.
        EXPECT_EQ(fault.empty(), c.fault.empty()) << fault;
    }
}

} // namespace
