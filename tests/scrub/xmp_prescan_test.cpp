// The XMP filter's pre-scan: a packet it lets pass unread must come out of
// filter_xmp exactly as it would from the parse with every name read, for
// every word of the meaning table and every XMP packet of the corpus.
#include "scrub/xmp_filter.h"

#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using privacy::CHECK_ONLY;
using privacy::xmp_result;

// The tests run each packet under these three modes, and the packet count printed at the end of
// the corpus test multiplies by 3 to match. A mode added here has to be added there too.
constexpr int MODES[] = {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE, CHECK_ONLY};
constexpr std::string_view OTHER_NS = "http://example.com/ns/v1/";

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Builds one UTF-8 packet whose prefix p is bound to ns. The attributes land inside the
// rdf:Description start tag and the body between its tags. Nothing is escaped, so a caller can
// pass markup, or break the XML on purpose.
std::string packet(std::string_view ns, std::string_view attributes, std::string_view body)
{
    return "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:p=\"" +
           std::string(ns) + "\" " + std::string(attributes) + ">" + std::string(body) +
           "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// The size check is an ASSERT because the loop indexes both lists by got's size. It leaves only
// this helper, so the calling test carries on with its next case.
void expect_same(const xmp_result &got, const xmp_result &parsed, const std::string &what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(got.parsed, parsed.parsed);
    EXPECT_EQ(got.changed, parsed.changed);
    EXPECT_EQ(got.packet, parsed.packet);
    ASSERT_EQ(got.facts.size(), parsed.facts.size());
    for (std::size_t i = 0; i < got.facts.size(); ++i) {
        EXPECT_EQ(got.facts[i].where, parsed.facts[i].where);
        EXPECT_EQ(got.facts[i].what, parsed.facts[i].what);
        EXPECT_EQ(got.facts[i].offset, parsed.facts[i].offset);
        EXPECT_EQ(got.facts[i].value, parsed.facts[i].value);
    }
}

// CHECK_ONLY counts as taking every kind and is answered before mode_removes is asked.
bool takes(int mode, privacy::fact_kind what)
{
    return mode == CHECK_ONLY || privacy::mode_removes(mode, what);
}

// Each word of the table, as an element and as an attribute named by it, is
// found by the parse and so never passed over by the pre-scan.
TEST(XmpPreScan, EveryWordOfTheMeaningTableIsSeen)
{
    // With an empty table the loops below would run no checks and the test would still pass.
    ASSERT_FALSE(privacy::meaning_words().empty());
    for (const privacy::meaning_word &w : privacy::meaning_words()) {
        // "lat" as the word of "XLat"; a namespace's own name as it is.
        std::string name(w.word);
        // The sum raises a lower-case ASCII letter only: for "lat", 'l' - 'a' is 11 and 11 + 'A'
        // is 'L', which gives "XLat". A word without a namespace therefore has to start with a
        // lower-case letter.
        if (w.ns.empty()) {
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            name = "X" + name;
        }
        const std::string ns(w.ns.empty() ? OTHER_NS : w.ns);
        const std::string shapes[] = {
            packet(ns, "", "<p:" + name + ">Some value</p:" + name + ">"),
            packet(ns, "p:" + name + "=\"Some value\"", ""),
        };
        for (const std::string &text : shapes) {
            for (const int mode : MODES) {
                SCOPED_TRACE(text + " in mode " + std::to_string(mode));
                const auto bytes = bytes_of(text);
                const xmp_result parsed = privacy::filter_xmp_parsed(bytes, mode);
                ASSERT_TRUE(parsed.parsed);
                // Where the mode leaves this kind alone, the parse must report nothing. The
                // pre-scan's answer is not checked there, since a needless yes would only cost a
                // parse.
                if (!takes(mode, w.what)) {
                    EXPECT_TRUE(parsed.facts.empty());
                    continue;
                }
                ASSERT_EQ(parsed.facts.size(), 1u);
                EXPECT_EQ(parsed.facts[0].what, w.what);
                // A false here would let the packet pass unread although the parse has just found
                // a fact in it.
                EXPECT_TRUE(privacy::xmp_may_name_removed(bytes, mode));
                expect_same(privacy::filter_xmp(bytes, mode), parsed, "the word " + std::string(w.word));
            }
        }
    }
}

TEST(XmpPreScan, PassesOverOnlyWhatCannotNameARemovedProperty)
{
    struct shape {
        const char *what;
        std::string text;
        // Expected answer of the pre-scan, checked under EXIF_STRIP_GPS alone; this is why a
        // camera model expects false.
        bool may_name; // under gps
        // Expected parsed flag in every mode. It is independent of may_name: the unclosed title
        // names nothing to remove, yet must still be reported as not parsed.
        bool parses;
    };
    // Big-endian: the filter takes trailing NULs for padding.
    const std::string utf16 = [] {
        const std::string ascii = packet(OTHER_NS, "", "<p:GPSLatitude>1</p:GPSLatitude>");
        std::string wide = "\xfe\xff";
        // Each ASCII character becomes a zero byte and itself, so 'G' turns into 00 47. The
        // letters of GPSLatitude are then never adjacent, and a plain byte search for the name
        // would miss it. The braces make a two-character string, not a repeat count.
        for (const char c : ascii)
            wide += std::string{'\0', c};
        return wide;
    }();
    // The expected answers lean one way. "Template" and "plateau" hold "lat" inside a longer word
    // and expect false, while "Lat" as the text of a title expects true although it names no
    // property.
    const shape shapes[] = {
        {"nothing of a place", packet(OTHER_NS, "", "<dc:title>Flat template on a plateau</dc:title>"), false,
         true},
        {"a word inside a longer one", packet(OTHER_NS, "p:Template=\"1\" p:Colony=\"2\"", ""), false, true},
        {"a device under gps", packet(OTHER_NS, "p:Model=\"Camera\"", ""), false, true},
        {"a word in capitals", packet(OTHER_NS, "p:GPSLATITUDE=\"1\"", ""), true, true},
        {"a word as text only", packet(OTHER_NS, "", "<dc:title>Lat</dc:title>"), true, true},
        {"a position", packet(OTHER_NS, "", "<p:GPSLatitude>1</p:GPSLatitude>"), true, true},
        {"UTF-16 with a position", utf16, true, true},
        {"broken, nothing of a place", packet(OTHER_NS, "", "<dc:title>open"), false, false},
        {"a document type",
         "<!DOCTYPE x [<!ENTITY e \"v\">]>" + packet(OTHER_NS, "", "<dc:title>&e;</dc:title>"), false, false},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.what);
        const auto bytes = bytes_of(s.text);
        EXPECT_EQ(privacy::xmp_may_name_removed(bytes, EXIF_STRIP_GPS), s.may_name);
        for (const int mode : MODES) {
            const xmp_result got = privacy::filter_xmp(bytes, mode);
            EXPECT_EQ(got.parsed, s.parses);
            expect_same(got, privacy::filter_xmp_parsed(bytes, mode), "mode " + std::to_string(mode));
        }
    }
}

// The XMP packets of the corpus's JPEG files, as the APP1 segments before
// the scan hold them.
[[maybe_unused]] std::vector<std::vector<std::uint8_t>> corpus_packets(const std::filesystem::path &folder)
{
    // The length is given because the identifier ends in a NUL, which a string_view made from the
    // bare literal would drop: 28 visible characters and the NUL make 29.
    constexpr std::string_view identifier{"http://ns.adobe.com/xap/1.0/\0", 29};
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
        // Starts after the two SOI bytes and needs four more for a marker and its length. A byte
        // other than 0xFF where a marker should stand ends the walk, keeping the packets found so
        // far.
        for (std::size_t p = 2; p + 4 <= file.size() && file[p] == 0xFF;) {
            const std::uint8_t code = file[p + 1];
            // Start of scan or end of image: what follows a scan header is coded data, not a chain
            // of segments.
            if (code == 0xDA || code == 0xD9)
                break;
            // The big-endian length counts its own two bytes but not the marker. For 00 10 it is
            // 16, so the payload has 14 bytes and the next marker is at p + 18.
            const std::size_t length = std::size_t{file[p + 2]} << 8 | file[p + 3];
            // A length under 2 would make length - 2 below wrap around to a huge size.
            if (length < 2 || p + 2 + length > file.size())
                break;
            const std::string_view payload(reinterpret_cast<const char *>(file.data()) + p + 4, length - 2);
            if (code == 0xE1 && payload.substr(0, identifier.size()) == identifier)
                packets.emplace_back(payload.begin() + identifier.size(), payload.end());
            p += 2 + length;
        }
    }
    return packets;
}

TEST(XmpPreScan, EveryCorpusPacketFiltersAsWhenParsed)
{
#ifndef VELMORA_CORPUS_DIR
    GTEST_SKIP() << "no corpus: set VELMORA_CORPUS_DIR";
#else
    const auto packets = corpus_packets(std::filesystem::path(VELMORA_CORPUS_DIR) / "jpeg");
    ASSERT_GT(packets.size(), 10u);
    std::size_t passed_over = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        for (const int mode : MODES) {
            const xmp_result parsed = privacy::filter_xmp_parsed(packets[i], mode);
            const bool may_name = privacy::xmp_may_name_removed(packets[i], mode);
            // Only one direction is required: a packet with facts must not be passed over, but one
            // without facts may still be parsed.
            EXPECT_TRUE(may_name || parsed.facts.empty()) << "packet " << i << " in mode " << mode;
            passed_over += may_name ? 0 : 1;
            expect_same(privacy::filter_xmp(packets[i], mode), parsed,
                        "packet " + std::to_string(i) + " in mode " + std::to_string(mode));
        }
    }
    std::printf("%zu of %zu packet readings passed over unread\n", passed_over, 3 * packets.size());
#endif
}

} // namespace
