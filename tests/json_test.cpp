/*
 * Checks the text that the JSON writer produces, character by character. json_escape is tested
 * alone on a local buffer; the report tests fill an exif_info, have it written into the shared
 * g_json_buf and compare a copy of that. Presence flags and values are set separately, because the
 * report depends on both. The number tests take printf as their reference, and the size test
 * builds the record that needs the longest text and has a JSON parser read it back.
 */
#include "support/builder.h"
#include "json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

using velmora::exif_info;
using velmora::JSON_ESCAPE_BUF_SIZE;

namespace {

std::string escape(const std::string &source)
{
    char out[JSON_ESCAPE_BUF_SIZE];
    // With the buffer full of 'x', a terminator that was not written cannot be hidden by a zero
    // that happened to be there.
    std::memset(out, 'x', sizeof out);
    // The length goes along with the pointer, so a NUL inside the source reaches json_escape
    // instead of ending the source here.
    const std::size_t n = velmora::json_escape({source.data(), source.size()}, out);
    EXPECT_EQ(std::strlen(out), n) << build::hex(build::text(source));
    return std::string(out, n);
}

template <std::size_t N> void set_text(char (&dest)[N], std::string_view s)
{
    // Strictly less, to leave room for the NUL. A failed ASSERT returns only from this function,
    // so the calling test goes on with the field unchanged.
    ASSERT_LT(s.size(), N);
    std::memcpy(dest, s.data(), s.size());
    dest[s.size()] = '\0';
}

std::string report(const exif_info &info)
{
    velmora::write_json_report(info);
    // The return type makes a std::string of the shared buffer, so the result survives the next
    // report.
    return velmora::g_json_buf;
}

exif_info record(void (*fill)(exif_info &))
{
    // Value-initialised: flags and numbers are zero and the texts empty, so a case holds just what
    // its `fill` sets.
    exif_info info{};
    fill(info);
    return info;
}

std::string c_locale_fixed(double v, int decimals)
{
    char buf[64];
    // Prints a '.' as long as nothing in the program has called setlocale; a program starts in the
    // C locale.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

} // namespace

TEST(JsonEscape, WritesPairsDropsOtherControlBytesAndCopiesTheRest)
{
    struct escape_case {
        std::string source;
        std::string expected;
    };
    // The split literal keeps the hex escapes apart: written in one piece, \x01 followed by b
    // would be read as a single longer escape. The last source needs its explicit length, or the
    // std::string would already end at the NUL.
    const std::vector<escape_case> cases = {
        {"plain text", "plain text"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"a\x01"
         "b\x1f"
         "c\x0b",
         "abc"},
        {"\x01\x02", ""},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
        {"%s%n%d", "%s%n%d"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape(c.source), c.expected) << build::hex(build::text(c.source));
}

TEST(JsonEscape, StopsBetweenBytesOnce250AreWritten)
{
    // 125 pairs make 250 characters, and the remaining two quotes are left out.
    EXPECT_EQ(escape(std::string(127, '"')), [] {
        std::string s;
        for (int i = 0; i < 125; ++i)
            s += "\\\"";
        return s;
    }());
    // The single byte makes the count odd: after 124 pairs 249 are written, still below 250, so
    // one more pair goes in and the text ends at 251. A pair is not split to meet the limit.
    const std::string one_plain = "a" + std::string(126, '\\');
    EXPECT_EQ(escape(one_plain).size(), 251u);
    EXPECT_EQ(escape(std::string(127, 'x')), std::string(127, 'x'));
    EXPECT_EQ(escape(std::string(300, 'x')), std::string(250, 'x'));
    // A source without a NUL ends with its span.
    const char unterminated[3] = {'a', 'b', 'c'};
    char out[JSON_ESCAPE_BUF_SIZE];
    EXPECT_EQ(velmora::json_escape(unterminated, out), 3u);
    EXPECT_STREQ(out, "abc");
}

TEST(WriteJsonReport, WritesPresentFieldsInOrderWithSingleCommas)
{
    struct report_case {
        const char *name;
        void (*fill)(exif_info &);
        const char *expected;
    };
    // A text is left out when its flag is off or the stored text is empty. Emptiness is judged
    // before escaping, so a make of bytes that are all dropped still gives "make":"". Numbers
    // depend on their flag alone, as the width of 0 shows, and altitude also needs has_gps. The
    // empty make before a model checks that a skipped field leaves no comma behind.
    const std::vector<report_case> cases = {
        {"nothing", [](exif_info &) {}, "{}"},
        {"orientation alone", [](exif_info &i) { i.orientation = 6, i.has_orientation = 1; },
         R"({"orientation":6})"},
        {"make and software",
         [](exif_info &i) {
             set_text(i.make, "Canon"), i.has_make = 1;
             set_text(i.software, "GIMP"), i.has_software = 1;
         },
         R"({"make":"Canon","software":"GIMP"})"},
        {"flag set, text empty", [](exif_info &i) { i.has_make = i.has_model = 1; }, "{}"},
        {"text without its flag", [](exif_info &i) { set_text(i.make, "Canon"); }, "{}"},
        {"text of dropped bytes", [](exif_info &i) { set_text(i.make, "\x01\x02"), i.has_make = 1; },
         R"({"make":""})"},
        {"empty make before a model",
         [](exif_info &i) { i.has_make = 1, set_text(i.model, "X"), i.has_model = 1; }, R"({"model":"X"})"},
        {"gps without altitude", [](exif_info &i) { i.has_gps = 1, i.gps_lat = 1.5, i.gps_lon = -2.25; },
         R"({"gps_lat":1.500000,"gps_lon":-2.250000})"},
        {"gps with zero altitude", [](exif_info &i) { i.has_gps = 1, i.has_gps_alt = 1; },
         R"({"gps_lat":0.000000,"gps_lon":0.000000,"gps_alt":0.0})"},
        {"altitude never alone", [](exif_info &i) { i.has_gps_alt = 1, i.gps_alt = 5, i.has_width = 1; },
         R"({"width":0})"},
        {"negative zero keeps its sign",
         [](exif_info &i) { i.has_gps = i.has_gps_alt = 1, i.gps_lat = i.gps_lon = i.gps_alt = -0.0; },
         R"({"gps_lat":-0.000000,"gps_lon":-0.000000,"gps_alt":-0.0})"},
        {"unsigned 32-bit values",
         [](exif_info &i) {
             i.width = i.height = i.orientation = 4294967295u;
             i.has_width = i.has_height = i.has_orientation = 1;
         },
         R"({"width":4294967295,"height":4294967295,"orientation":4294967295})"},
        {"every field",
         [](exif_info &i) {
             set_text(i.make, "M"), set_text(i.model, "N"), set_text(i.datetime, "D"),
                 set_text(i.software, "S");
             i.has_make = i.has_model = i.has_datetime = i.has_software = 1;
             i.has_gps = i.has_gps_alt = i.has_width = i.has_height = i.has_orientation = 1;
             i.gps_lat = 1, i.gps_lon = 2, i.gps_alt = 3, i.width = 4, i.height = 5, i.orientation = 6;
         },
         R"({"make":"M","model":"N","datetime":"D","gps_lat":1.000000,"gps_lon":2.000000,"gps_alt":3.0,)"
         R"("width":4,"height":5,"orientation":6,"software":"S"})"},
        {"escaped text", [](exif_info &i) { set_text(i.model, "a\"b\\c\td%s"), i.has_model = 1; },
         R"({"model":"a\"b\\c\td%s"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(report(record(c.fill)), c.expected) << c.name;
}

// The digits are those of %.6f and %.1f in the C locale, rounding included.
TEST(WriteJsonReport, FormatsNumbersAsTheCLocalePrintfDoes)
{
    // Chosen around rounding: 0.25 is an exact tie at one decimal, while 0.35 is stored slightly
    // below and must give 0.3, where multiplying by 10 first would reach 3.5 and round up to 0.4.
    const double values[] = {0.0,
                             -0.0,
                             0.0000005,
                             0.0000015,
                             1.2345675,
                             0.05,
                             0.25,
                             0.35,
                             2.5,
                             -3.45,
                             41.853,
                             12.4888333333333,
                             -119.52988333333333,
                             1960.0,
                             4294967295.0,
                             -4366197498.75,
                             std::nextafter(0.5, 1.0),
                             std::numeric_limits<double>::denorm_min(),
                             1e15 + 0.5};
    for (double v : values) {
        exif_info info{};
        info.has_gps = info.has_gps_alt = 1;
        info.gps_lat = v;
        info.gps_lon = -v;
        info.gps_alt = v;
        const std::string expected = "{\"gps_lat\":" + c_locale_fixed(v, 6) +
                                     ",\"gps_lon\":" + c_locale_fixed(-v, 6) +
                                     ",\"gps_alt\":" + c_locale_fixed(v, 1) + "}";
        EXPECT_EQ(report(info), expected) << v;
    }
}

TEST(WriteJsonReport, TheLargestReportHas1075Characters)
{
    exif_info info{};
    // An odd first byte again, so each of these texts grows to 251 characters instead of 250.
    const std::string every_byte_escaped = "a" + std::string(126, '"');
    set_text(info.make, every_byte_escaped);
    set_text(info.model, every_byte_escaped);
    set_text(info.software, every_byte_escaped);
    set_text(info.datetime, std::string(63, '\\'));
    info.has_make = info.has_model = info.has_software = info.has_datetime = 1;
    info.has_gps = info.has_gps_alt = info.has_width = info.has_height = info.has_orientation = 1;
    // The largest coordinate that three rationals can give, south and west.
    info.gps_lat = info.gps_lon = -((4294967295.0 + 4294967295.0 / 60.0) + 4294967295.0 / 3600.0);
    info.gps_alt = -4294967295.0;
    info.width = info.height = info.orientation = 4294967295u;
    const std::string text = report(info);
    // Three texts of 251 and a datetime of 126 make 879. The two coordinates take 18 each, the
    // altitude 13 and the three integers 10 each, 79 in all. Names, quotes, commas and braces add
    // 117, which gives 1075.
    EXPECT_EQ(text.size(), velmora::JSON_REPORT_MAX) << text;
    const auto parsed = nlohmann::json::parse(text);
    // One quote fewer than was stored, since the escaping stopped at its limit. The datetime comes
    // back complete because its 126 characters stay below it.
    EXPECT_EQ(parsed.at("make"), "a" + std::string(125, '"'));
    EXPECT_EQ(parsed.at("datetime"), std::string(63, '\\'));
    EXPECT_EQ(parsed.size(), 10u);
}

TEST(WriteJsonText, OverwritesOnlyTheTextAndItsNul)
{
    exif_info info{};
    set_text(info.make, "a long make text"), info.has_make = 1;
    velmora::write_json_report(info);
    // Writes three bytes, the two braces and the NUL, over a buffer that begins with {"make":, so
    // the bytes from index 3 on are still those of the longer report.
    const char *returned = velmora::write_json_text(velmora::JSON_EMPTY);
    EXPECT_EQ(returned, velmora::g_json_buf);
    EXPECT_STREQ(returned, "{}");
    // What an earlier call left behind the NUL stays.
    EXPECT_EQ(std::string(velmora::g_json_buf + 3, 5), "ake\":");
}
