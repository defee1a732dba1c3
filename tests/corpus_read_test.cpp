/*
 * Compares the reports of exif_read on the corpus with the fields a peer reader recorded, and
 * checks the form of the reports themselves. The first test turns both sides into text field by
 * field and accepts a difference only where KNOWN_DIFFERENCES lists that file and field; a listed
 * pair that no longer differs fails as well, so the table stays exact. The second test needs no
 * peer: it takes the malformed files too and checks compactness, JSON syntax, key order and which
 * reports are not UTF-8. Both are skipped when no corpus is available.
 */
#include "corpus.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using nlohmann::ordered_json;

namespace {

const char *const REPORT_KEYS[] = {"make",    "model", "datetime", "gps_lat",     "gps_lon",
                                   "gps_alt", "width", "height",   "orientation", "software"};
const std::set<std::string> ERROR_TEXTS = {"cannot open file", "not a JPEG file", "invalid EXIF data"};

// Rules of ours under which a field of ours differs from the peer's reading.
const char *const RULE_GPS_ALWAYS_PAIRED =
    "a walked GPS directory always reports gps_lat and gps_lon, 0.000000 for what it does not supply";
const char *const RULE_GPS_RATIONAL_ONLY =
    "a GPS coordinate is decoded only as RATIONAL (type 5) with count 3; others are passed over";
const char *const RULE_DROPPED_CONTROL_BYTES =
    "control bytes other than tab, LF and CR are dropped; a text of only such bytes is written as \"\"";
const char *const RULE_BYTES_UNCHANGED =
    "text bytes are copied unchanged, without character-set conversion; the peer shows 0xFF as '?'";
const char *const RULE_SHORT_TIFF_INVALID = "a TIFF block shorter than 8 bytes is invalid EXIF data";
const char *const RULE_STRICT_MARK =
    "a TIFF byte-order mark other than \"II\" or \"MM\" is invalid EXIF data";

// One field of one file that may differ, the file named as corpus::key gives it. The rule is only
// printed in messages: it explains a difference and is not itself checked.
struct known_difference {
    const char *file;
    const char *field;
    const char *rule;
};

const known_difference KNOWN_DIFFERENCES[] = {
    {"jpeg/canon_eos_1d_mk3_tiny.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/canon_eos_1d_mk3_tiny.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/canon_eos_40d.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/canon_eos_40d.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/canon_eos_6d_progressive.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/canon_eos_6d_progressive.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/motorola_xt1575_tiny_mm.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/motorola_xt1575_tiny_mm.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/nikon_d1x.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/nikon_d1x.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/xiaomi_redmi_note_9s_empty_gps_ifd.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/xiaomi_redmi_note_9s_empty_gps_ifd.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"malformed/pillow_exif_gps_typeerror.jpg", "gps_lat", RULE_GPS_ALWAYS_PAIRED},
    {"malformed/pillow_exif_gps_typeerror.jpg", "gps_lon", RULE_GPS_ALWAYS_PAIRED},
    {"jpeg/hmd_nokia_8_3_srational_gps.jpg", "gps_lat", RULE_GPS_RATIONAL_ONLY},
    {"jpeg/hmd_nokia_8_3_srational_gps.jpg", "gps_lon", RULE_GPS_RATIONAL_ONLY},
    {"malformed/pillow_exif_gps_bad_latitude.jpg", "gps_lat", RULE_GPS_RATIONAL_ONLY},
    {"malformed/exiv2_005_invalid_mem.jpg", "datetime", RULE_DROPPED_CONTROL_BYTES},
    {"malformed/exiv2_005_invalid_mem.jpg", "software", RULE_DROPPED_CONTROL_BYTES},
    {"malformed/exiv2_008_invalid_mem.jpg", "datetime", RULE_DROPPED_CONTROL_BYTES},
    {"malformed/exiv2_008_invalid_mem.jpg", "software", RULE_DROPPED_CONTROL_BYTES},
    {"malformed/exiv2_02_invalid_mem_def.jpg", "datetime", RULE_DROPPED_CONTROL_BYTES},
    {"malformed/exiv2_02_invalid_mem_def.jpg", "software", RULE_DROPPED_CONTROL_BYTES},
    {"malformed/exiv2_issue_1881_coverage.jpg", "make", RULE_BYTES_UNCHANGED},
    {"malformed/exifreader_truncated_exif_tiff_dos.jpg", "error", RULE_SHORT_TIFF_INVALID},
    {"malformed/pillow_truncated_exif_dpi.jpg", "error", RULE_SHORT_TIFF_INVALID},
    {"malformed/pillow_invalid_exif.jpg", "error", RULE_STRICT_MARK},
};

// Reports whose texts are not valid UTF-8, because text bytes are copied as
// they stand.
const std::set<std::string> NOT_UTF8 = {"malformed/exiv2_issue_1881_coverage.jpg"};

// Takes each byte as the code point of the same value. One from 0x80 up becomes two bytes, its top
// two bits in the first and its low six in the second: 0xFF gives 0xC3 0xBF.
std::string latin1_to_utf8(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// No space, tab or line break outside the strings, and none but spaces inside.
bool is_compact(const std::string &text)
{
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\t' || (c == ' ' && !in_string))
            return false;
        // The byte after a backslash is skipped, so that an escaped quote does not end the string
        // and an escaped backslash does not escape what follows it.
        if (in_string && c == '\\')
            ++i;
        else if (c == '"')
            in_string = !in_string;
    }
    return !in_string;
}

struct parsed_report {
    ordered_json json;
    bool utf8 = true;
};

// Our text as JSON. A text that is not UTF-8 is read byte for byte as
// Latin-1, so that its structure is still checked.
parsed_report parse_report(const std::string &text)
{
    // The parser throws the same parse_error for invalid UTF-8 and for broken syntax. The second
    // parse tells them apart: bad encoding alone now succeeds and gives utf8 false, while broken
    // syntax throws again, to the caller.
    try {
        return {ordered_json::parse(text), true};
    } catch (const ordered_json::parse_error &) {
        return {ordered_json::parse(latin1_to_utf8(text)), false};
    }
}

// One error object with a known text, or report keys in their order.
bool has_report_shape(const ordered_json &object)
{
    if (!object.is_object())
        return false;
    if (object.contains("error"))
        return object.size() == 1 && object.at("error").is_string() &&
               ERROR_TEXTS.count(object.at("error").get<std::string>()) == 1;
    // This index only moves forward, so absent keys are passed over and an unknown or misplaced
    // one runs it to the end. After "make" it is 1; "datetime" takes it past "model" to 3, and a
    // "model" that came then would be refused. An object without keys passes.
    std::size_t next = 0;
    for (const auto &item : object.items()) {
        while (next < std::size(REPORT_KEYS) && item.key() != REPORT_KEYS[next])
            ++next;
        if (next == std::size(REPORT_KEYS))
            return false;
        ++next;
    }
    return true;
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// A field as printed: coordinates to 6 decimals, the altitude to 1.
std::optional<std::string> field_text(const ordered_json &object, const std::string &key)
{
    // Absent is kept apart from an empty text: a field missing on both sides agrees, one missing
    // on a single side is a difference.
    if (!object.is_object() || !object.contains(key))
        return std::nullopt;
    const auto &v = object.at(key);
    if (v.is_string())
        return v.get<std::string>();
    // Digits beyond the printed ones do not count: 12.3456784 and 12.345678 both become
    // "12.345678".
    if (key == "gps_lat" || key == "gps_lon")
        return fixed(v.get<double>(), 6);
    if (key == "gps_alt")
        return fixed(v.get<double>(), 1);
    // Other numbers are compared by their JSON text, so 1 and 1.0 would differ.
    return v.dump();
}

// What the peer's reading says we should report, with the error a file that
// is not a JPEG file must give.
ordered_json expected_fields(const nlohmann::json &entry)
{
    ordered_json out = ordered_json::object();
    for (const char *key : REPORT_KEYS)
        if (entry.contains(key))
            out[key] = entry.at(key);
    const auto &info = entry.at("info");
    // Only an explicit false expects the error; an entry that lacks jpeg_signature counts as a
    // JPEG file.
    if (info.contains("jpeg_signature") && !info.at("jpeg_signature").get<bool>())
        out["error"] = "not a JPEG file";
    return out;
}

// The error is compared like a field, so a file that only one side refuses shows up as a
// difference.
std::vector<std::string> compared_keys()
{
    std::vector<std::string> keys(std::begin(REPORT_KEYS), std::end(REPORT_KEYS));
    keys.push_back("error");
    return keys;
}

// Every JPEG input that the peer read: the jpeg folder and the JPEG files of
// the malformed one.
std::vector<std::filesystem::path> oracle_inputs()
{
    std::vector<std::filesystem::path> out;
    for (const char *folder : {"jpeg", "malformed"})
        for (const auto &file : corpus::files(folder))
            if (corpus::oracle().contains(corpus::key(file)))
                out.push_back(file);
    return out;
}

} // namespace

TEST(CorpusRead, AgreesWithThePeerExceptWhereARuleOfOursExplains)
{
    REQUIRE_CORPUS();
    // oracle_inputs leaves out files without an oracle entry, so one missing for the jpeg folder
    // would otherwise go unnoticed.
    for (const auto &file : corpus::files("jpeg"))
        EXPECT_TRUE(corpus::oracle().contains(corpus::key(file))) << "no oracle entry for " << file;

    std::map<std::pair<std::string, std::string>, const char *> known;
    for (const auto &k : KNOWN_DIFFERENCES)
        known[{k.file, k.field}] = k.rule;
    std::set<std::pair<std::string, std::string>> seen;
    const auto inputs = oracle_inputs();
    // Without inputs the loop would compare nothing, and the failures would blame the table
    // instead of the corpus.
    ASSERT_FALSE(inputs.empty());
    for (const auto &file : inputs) {
        const std::string name = corpus::key(file);
        const std::string text = exif_read(file.c_str());
        const ordered_json ours = parse_report(text).json;
        const ordered_json theirs = expected_fields(corpus::oracle().at(name));
        for (const auto &key : compared_keys()) {
            const auto a = field_text(ours, key);
            const auto b = field_text(theirs, key);
            if (a == b)
                continue;
            seen.insert({name, key});
            EXPECT_TRUE(known.count({name, key}))
                << name << " " << key << ": ours " << a.value_or("(absent)") << ", peer "
                << b.value_or("(absent)") << "\n  report: " << text;
        }
    }
    // A listed file that is gone from the corpus fails here too, since its difference is never
    // seen.
    for (const auto &[where, rule] : known)
        EXPECT_TRUE(seen.count(where)) << where.first << " " << where.second
                                       << " no longer differs; drop it from the list (" << rule << ")";
}

TEST(CorpusRead, EveryFileGivesOneJsonObjectWithTheKnownKeysInOrder)
{
    REQUIRE_CORPUS();
    std::set<std::string> not_utf8;
    for (const char *folder : {"jpeg", "png", "malformed"}) {
        for (const auto &file : corpus::files(folder)) {
            const std::string name = corpus::key(file);
            const std::string text = exif_read(file.c_str());
            if (file.extension() == ".png") {
                // The checks below still run on a PNG file's report.
                EXPECT_EQ(text, R"({"error":"not a JPEG file"})") << name;
            }
            EXPECT_TRUE(is_compact(text)) << name << ": " << text;
            parsed_report report;
            // A report that fails as Latin-1 too is recorded and passed over, so that the
            // remaining files are still checked.
            try {
                report = parse_report(text);
            } catch (const ordered_json::exception &e) {
                ADD_FAILURE() << name << ": not JSON (" << e.what() << "): " << text;
                continue;
            }
            if (!report.utf8)
                not_utf8.insert(name);
            EXPECT_TRUE(has_report_shape(report.json)) << name << ": " << text;
        }
    }
    // Equality works both ways: an unlisted file with such a report fails, and so does a listed
    // one whose report has become valid UTF-8.
    EXPECT_EQ(not_utf8, NOT_UTF8);
}
