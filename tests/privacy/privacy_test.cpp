// The tool's privacy pass over small files that each hide a fact in one
// place: what each mode takes out, what stays, and that the check agrees.
#include "support/builder.h"

#include "extract.h"
#include "jpeg_scan.h"
#include "scrub/file_check.h"
#include "scrub/iptc_filter.h"
#include "scrub/jpeg_privacy.h"
#include "scrub/mpf_index.h"
#include "scrub/private_copy.h"
#include "scrub/xmp_filter.h"
#include "strip.h"
#include "velmora_exif.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace build;
using privacy::fact_kind;

// Tests whose expectation holds in all three modes, or can be worked out from the mode, loop over
// this array. Tests about what is left of a packet or a record name the two GPS modes instead,
// because mode all takes XMP and Photoshop segments out whole and leaves nothing inside them to
// compare.
constexpr int MODES[] = {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE};

// The places are collected in a set, so the order of the findings and repeats of one place do not
// count. A test that cares about the number of facts, their offsets or their values calls
// `check_bytes` itself.
std::set<std::string> found_in(const bytes &file)
{
    // An empty result means that the file could not be read, which differs from a list without
    // facts. It is recorded as a failure with the file in hex, and the loop then runs over an
    // empty list, so the caller still gets a set to compare.
    const auto facts = privacy::check_bytes(file);
    EXPECT_TRUE(facts.has_value()) << hex(file);
    std::set<std::string> out;
    for (const auto &f : facts.value_or(privacy::fact_list{}))
        out.insert(f.where);
    return out;
}

// The check's facts that `mode` should have removed.
std::set<std::string> left_for(const bytes &file, int mode)
{
    // Unlike `found_in`, this records no failure when the check cannot read the file: the set is
    // then empty, as it is for a file with nothing left. Its callers hand it copies made by
    // `strip` or files that `found_in` has judged as well.
    std::set<std::string> out;
    // `value_or` yields a list of its own, which the range-for keeps alive for the whole loop.
    // Looping over the dereferenced result of the call would leave a reference into a temporary
    // that is already destroyed.
    for (const auto &f : privacy::check_bytes(file).value_or(privacy::fact_list{}))
        if (privacy::mode_removes(mode, f.what))
            out.insert(f.where);
    return out;
}

// Runs the pass in memory. The readable flag is a non-fatal expectation, so a file that is meant
// to be refused must go to `privacy_pass_jpeg` directly, as the test of unreadable segments does.
// `drop_orientation` matters for a photo whose EXIF gives a rotation: without it, mode all keeps a
// small EXIF block for that one value.
privacy::jpeg_outcome strip(const bytes &file, int mode, bool drop_orientation = false)
{
    privacy::jpeg_outcome out = privacy::privacy_pass_jpeg(file, {mode, drop_orientation});
    EXPECT_TRUE(out.readable);
    return out;
}

// Searches the raw bytes and knows nothing of segments or directories, so it also finds a value
// that a pass has unlinked but left lying in the block. Text inside a compressed stream is not
// seen this way.
bool contains(const bytes &haystack, std::string_view needle)
{
    const bytes n = text(needle);
    return std::search(haystack.begin(), haystack.end(), n.begin(), n.end()) != haystack.end();
}

// A property that no mode but all removes. Its word "Harbour" is what the tests look for to see
// that the rest of a packet survived. It uses the dc prefix, so a packet that carries it must also
// declare `DC`, or the prefix would have no namespace.
constexpr std::string_view TITLE =
    "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour</rdf:li></rdf:Alt></dc:title>";
// The closing space lets a caller append further attributes straight after it.
constexpr std::string_view DC = "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" ";

// `attributes` and `elements` are the two arguments of `xmp_packet`, and the namespace
// declarations travel with the attributes. `where` is the exact name the check must report. `what`
// is not compared with the check's own answer: it goes to `mode_removes` to decide what the copy
// should look like.
struct xmp_case {
    const char *name;
    std::string attributes;
    std::string elements;
    const char *where;
    fact_kind what;
};

// Each packet holds one property to remove beside the harmless title, and one loop serves both GPS
// modes because the expectation is computed. An exif:Make is a device fact, so under gps the copy
// must equal the file byte for byte, and under gps-device the property goes while the title stays.
// A position or a place goes in both modes.
TEST(PrivacyXmp, EachModeRemovesItsPropertiesAsAttributesAndAsElements)
{
    // The reported name is the property's prefixed name after "xmp:", and a member of a structure
    // adds its own name after a slash. The rdf:Bag and rdf:li in between leave no trace, as in
    // "LocationCreated/Iptc4xmpExt:City". The kind follows the member: a City inside a location is
    // a place, a GPSLatitude inside one is a position.
    const xmp_case cases[] = {
        {"exif attribute", "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"51,30.5N\"", "",
         "xmp:exif:GPSLatitude", fact_kind::position},
        {"exif element", "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"",
         "<exif:GPSLongitude>0,7.5W</exif:GPSLongitude>", "xmp:exif:GPSLongitude", fact_kind::position},
        {"drone namespace",
         "xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\" drone-dji:GpsLatitude=\"22.5\"", "",
         "xmp:drone-dji:GpsLatitude", fact_kind::position},
        {"location structure", "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"",
         "<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><Iptc4xmpExt:City>Oslo"
         "</Iptc4xmpExt:City></rdf:li></rdf:Bag></Iptc4xmpExt:LocationCreated>",
         "xmp:Iptc4xmpExt:LocationCreated/Iptc4xmpExt:City", fact_kind::place},
        {"coordinates of a location structure",
         "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" "
         "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"",
         "<Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><exif:GPSLatitude>48,8.82N"
         "</exif:GPSLatitude></rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>",
         "xmp:Iptc4xmpExt:LocationShown/exif:GPSLatitude", fact_kind::position},
        {"exif make", "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:Make=\"Velmora\"", "",
         "xmp:exif:Make", fact_kind::device},
        {"exif model", "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"", "<exif:Model>VX-100</exif:Model>",
         "xmp:exif:Model", fact_kind::device},
        {"exif software", "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:Software=\"Fw 2\"", "",
         "xmp:exif:Software", fact_kind::device},
        {"lens model", "xmlns:exifEX=\"http://cipa.jp/exif/1.0/\" exifEX:LensModel=\"50mm\"", "",
         "xmp:exifEX:LensModel", fact_kind::device},
        {"photo mechanic country",
         "xmlns:photomech=\"http://ns.camerabits.com/photomechanic/1.0/\" photomech:CountryCode=\"NOR\"", "",
         "xmp:photomech:CountryCode", fact_kind::place},
        {"core country code", "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"",
         "<Iptc4xmpCore:CountryCode>NO</Iptc4xmpCore:CountryCode>", "xmp:Iptc4xmpCore:CountryCode",
         fact_kind::place},
        {"photoshop state",
         "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" photoshop:State=\"Viken\"", "",
         "xmp:photoshop:State", fact_kind::place},
        {"drone altitude",
         "xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\" drone-dji:RelativeAltitude=\"+80.3\"", "",
         "xmp:drone-dji:RelativeAltitude", fact_kind::position},
        {"vendor serial", "xmlns:cam=\"http://example.com/cam/1.0/\" cam:Serial=\"A1B2\"", "",
         "xmp:cam:Serial", fact_kind::serial},
        {"owner name", "xmlns:exifEX=\"http://cipa.jp/exif/1.0/\"",
         "<exifEX:CameraOwnerName>Kari</exifEX:CameraOwnerName>", "xmp:exifEX:CameraOwnerName",
         fact_kind::serial},
        {"photoshop city", "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" photoshop:City=\"Oslo\"",
         "", "xmp:photoshop:City", fact_kind::place},
        {"core location", "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"",
         "<Iptc4xmpCore:Location>Quay 3</Iptc4xmpCore:Location>", "xmp:Iptc4xmpCore:Location",
         fact_kind::place},
        {"tiff make", "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"", "<tiff:Make>Velmora</tiff:Make>",
         "xmp:tiff:Make", fact_kind::device},
        {"aux serial", "xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\" aux:SerialNumber=\"0042\"", "",
         "xmp:aux:SerialNumber", fact_kind::serial},
        {"creator tool", "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"Cam 1.0\"", "",
         "xmp:xmp:CreatorTool", fact_kind::device},
    };
    for (const xmp_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packet =
            xmp_packet(std::string(DC) + c.attributes, c.elements + std::string(TITLE));
        const bytes file = jpeg({app0_jfif(), xmp_app1(packet), scan()});
        // Comparing the whole set, not just looking for the place, also shows that neither the
        // title nor a namespace declaration is taken for a fact.
        EXPECT_EQ(found_in(file), std::set<std::string>{c.where});
        for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
            SCOPED_TRACE(mode);
            const auto copy = strip(file, mode);
            const bool removed = privacy::mode_removes(mode, c.what);
            EXPECT_EQ(found_in(copy.bytes).count(c.where), removed ? 0u : 1u);
            EXPECT_TRUE(contains(copy.bytes, "Harbour")) << "the rest of the packet stays";
            // Equality is tested in both directions. A copy that differs although nothing was
            // removed fails as well, so the filter may not reformat a packet it has no reason to
            // touch.
            EXPECT_EQ(copy.bytes == file, !removed) << "a packet is rewritten only when something goes";
            EXPECT_TRUE(copy.notes.empty());
        }
        // This namespace name opens the APP1 segment of an XMP packet, so its absence shows that
        // mode all took the segment out as a whole and did not just empty the packet.
        EXPECT_FALSE(contains(strip(file, EXIF_STRIP_ALL).bytes, "http://ns.adobe.com/xap/1.0/"));
    }
}

// The attribute values and texts of a parsed packet, in document order.
std::vector<std::string> values_in(const std::string &packet)
{
    // `in_text` is true while character data keeps coming without a tag in between. Expat may hand
    // over one run of text in several calls, above all around line breaks and character
    // references, and the flag is what joins those calls into a single value.
    struct reading {
        std::vector<std::string> values;
        bool in_text = false;
    } r;
    const XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *, const XML_Char **attributes) {
            // Expat passes the attributes as a null-terminated array of name, value, name, value,
            // so the values sit at the odd indices and the loop moves on by two.
            auto &r = *static_cast<reading *>(data);
            for (int i = 0; attributes[i] != nullptr; i += 2)
                r.values.emplace_back(attributes[i + 1]);
            // A start tag ends the current text, as an end tag does in the handler below, so the
            // texts before and after a child element become two values. White space between tags
            // is collected too, which does no harm to callers that count one exact string.
            r.in_text = false;
        },
        [](void *data, const XML_Char *) { static_cast<reading *>(data)->in_text = false; });
    XML_SetCharacterDataHandler(parser, [](void *data, const XML_Char *s, int n) {
        auto &r = *static_cast<reading *>(data);
        // The first call of a run opens a new value and later calls append to it. For
        // "one&#xD;&#xA;two" the pieces may arrive one by one, and without this the vector would
        // hold fragments that equal nothing a test looks for.
        if (!r.in_text)
            r.values.emplace_back();
        r.values.back().append(s, static_cast<std::size_t>(n));
        r.in_text = true;
    });
    // The final 1 tells expat that this is the whole document, so a packet left without its
    // closing tags fails here and is not taken for one that will be continued.
    EXPECT_EQ(XML_Parse(parser, packet.data(), static_cast<int>(packet.size()), 1), XML_STATUS_OK);
    XML_ParserFree(parser);
    return r.values;
}

// What stays of a rewritten packet reads back as it was written: a carriage
// return anywhere, and a line feed or tab in an attribute, would else come
// back from a parser as other white space.
TEST(PrivacyXmp, WhatStaysOfARewrittenPacketKeepsItsLineBreaksAndTabs)
{
    // This is the value after parsing. Had the filter written these bytes bare, XML's own rules
    // would change them on the next reading: in an attribute the line break and the tab would each
    // become a space, giving "one two three", and in element text the carriage return and line
    // feed would come back as one line feed.
    const std::string kept = "one\r\ntwo\tthree";
    // Written as hexadecimal references, which a parser reads as the bytes.
    const std::string written = "one&#xD;&#xA;two&#x9;three";
    // The same written value stands once in the attribute dc:format and once in the element
    // dc:source, because the two are normalised by different rules. That is why `kept` must be
    // counted twice below, before and after. The GPSLatitude is there to force a rewrite.
    const std::string packet = xmp_packet(std::string(DC) +
                                              "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
                                              "exif:GPSLatitude=\"51,30.5N\" dc:format=\"" +
                                              written + "\"",
                                          "<dc:source>" + written + "</dc:source>");
    const bytes packet_bytes = text(packet);
    const privacy::xmp_result result = privacy::filter_xmp(packet_bytes, EXIF_STRIP_GPS);
    // Without this the comparison could pass on a packet that was handed back as it came, which
    // would say nothing about how the filter writes values.
    ASSERT_TRUE(result.changed);
    const std::vector<std::string> before = values_in(packet);
    const std::vector<std::string> after = values_in(result.packet);
    EXPECT_EQ(std::count(before.begin(), before.end(), kept), 2) << "the source as a parser reads it";
    EXPECT_EQ(std::count(after.begin(), after.end(), kept), 2) << "the copy as a parser reads it";
    EXPECT_EQ(std::count(after.begin(), after.end(), "51,30.5N"), 0);
}

// A packet that cannot be read cannot be shown to hold no position, so the check reports the
// packet as a whole and the pass drops it in each mode, under gps too.
TEST(PrivacyXmp, PacketsThatDoNotParseAreRemovedWholeAndSaidSo)
{
    // This one is well-formed XML: b stands for six times the ten letters of a, 60 characters in
    // all. It must be treated like the broken packets all the same, so declaring entities is
    // enough for a packet to count as one that does not parse.
    const std::string entities = "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                                 "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&b;</x:xmpmeta>";
    const std::string cases[] = {
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"51,30.5N\"", "")
            .substr(0, 200),
        entities,
        "not xml at all",
    };
    for (const std::string &packet : cases) {
        SCOPED_TRACE(packet);
        const bytes file = jpeg({app0_jfif(), xmp_app1(packet), scan()});
        // The place is "xmp" with no property behind it, even for the first packet, where the
        // latitude stands readable before the cut.
        EXPECT_EQ(found_in(file), std::set<std::string>{"xmp"});
        for (const int mode : MODES) {
            const auto copy = strip(file, mode);
            EXPECT_EQ(copy.bytes, jpeg({app0_jfif(), scan()}));
            // Mode all removes every packet in any case, so there is nothing to tell. In the two
            // GPS modes the user would expect the packet to be kept, and losing it is worth one
            // note.
            EXPECT_EQ(copy.notes.size(), mode == EXIF_STRIP_ALL ? 0u : 1u);
        }
    }
}

// Within record 2, dataset 90 is the city, 101 the country and 120 the caption. The pass has to
// rebuild the resource around the one dataset that stays, with the sizes of the resource and of
// the segment made to fit.
TEST(PrivacyIptc, LocationFieldsGoAndTheRestOfTheRecordStays)
{
    // Resource 0x0404 holds the IPTC record and 0x0425 a 16-byte digest of it. Once two datasets
    // are gone the digest would no longer match, which is why the expected copy has the record
    // alone.
    const bytes iptc =
        iptc_dataset(2, 90, "Oslo") + iptc_dataset(2, 101, "Norway") + iptc_dataset(2, 120, "A caption");
    const bytes file =
        jpeg({app0_jfif(),
              photoshop_app13({photoshop_resource(0x0404, iptc), photoshop_resource(0x0425, bytes(16, 7))}),
              scan()});
    EXPECT_EQ(found_in(file), (std::set<std::string>{"iptc.city", "iptc.country"}));
    for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
        const auto copy = strip(file, mode);
        EXPECT_EQ(found_in(copy.bytes), std::set<std::string>{});
        EXPECT_TRUE(contains(copy.bytes, "A caption"));
        const bytes expected =
            jpeg({app0_jfif(),
                  photoshop_app13({photoshop_resource(0x0404, iptc_dataset(2, 120, "A caption"))}), scan()});
        EXPECT_EQ(copy.bytes, expected) << difference(copy.bytes, expected) << " (the stale digest goes too)";
    }
    // Mode all does not look inside: the whole APP13 segment goes, caption included.
    EXPECT_EQ(strip(file, EXIF_STRIP_ALL).bytes, jpeg({app0_jfif(), scan()}));
}

TEST(PrivacyIptc, BrokenResourcesAreReportedAndRemoved)
{
    // The dataset names a country, so if the resource were read the check would report an iptc
    // place. The test expects "photoshop" alone, which shows that reading stopped before the
    // record.
    bytes unsigned_resource = photoshop_resource(0x0404, iptc_dataset(2, 100, "NOR"));
    unsigned_resource[2] = 0x04; // "8B\x04M": readers stop at a resource without its signature
    // In the first case the resource header gives id 0x0404, an empty name and a size of 0x1000,
    // so 4096 bytes are promised and none follow.
    const struct {
        const char *name;
        bytes payload;
    } cases[] = {
        {"cut short",
         text("Photoshop 3.0") + bytes{0} + text("8BIM") + bytes{0x04, 0x04, 0, 0, 0, 0, 0x10, 0}},
        {"no signature", text("Photoshop 3.0") + bytes{0} + unsigned_resource},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = jpeg({segment(0xED, c.payload), scan()});
        EXPECT_EQ(found_in(file), std::set<std::string>{"photoshop"});
        const auto copy = strip(file, EXIF_STRIP_GPS);
        // The whole segment goes even under gps, since a record that cannot be read might hold a
        // place, and the single note tells the user so.
        EXPECT_EQ(copy.bytes, jpeg({scan()}));
        EXPECT_EQ(copy.notes.size(), 1u);
    }
}

// The block of `dirs` with IFD0 linked to directory `ifd1`.
bytes with_ifd1(const tiff &t, const std::vector<directory> &dirs, std::size_t ifd1)
{
    // `dirs` is built as it stands, then IFD0's link to the next directory is overwritten in the
    // finished block. A directory that no entry points to can be reached in this way alone.
    bytes block = t.build(dirs);
    // The link follows the entry count of 2 bytes and the entries of 12 bytes each. For the five
    // entries of IFD0 in `camera_tiff` that is 2 + 60, so 62 bytes after the start of the
    // directory. The block begins with the TIFF header, so an offset in it is also an index into
    // it.
    const std::uint32_t link =
        t.directory_offset(dirs, 0) + 2 + 12 * static_cast<std::uint32_t>(dirs[0].size());
    // `t.u32` writes the offset in the block's own byte order, so `t` must be the builder that the
    // entries in `dirs` were made with.
    const bytes offset = t.u32(t.directory_offset(dirs, ifd1));
    std::copy(offset.begin(), offset.end(), block.begin() + link);
    return block;
}

// IFD0 with make, model, the Exif and GPS pointers; the Exif directory with
// serials and owner; GPS; IFD1 with its own device texts, linked from IFD0.
bytes camera_tiff(order o, std::uint16_t orientation = 1)
{
    // The number given to `pointer` is an index into the list: 1 is the Exif directory, 2 the GPS
    // one, and 3 is IFD1, which only the link reaches. The texts are all longer than four bytes,
    // so TIFF keeps them outside their entries, and a pass that cleared only the entries would
    // leave the texts lying in the block.
    const tiff t(o);
    return with_ifd1(
        t,
        {
            {t.ascii(0x010F, "VelmoraCam"), t.ascii(0x0110, "VX-100"), t.short_entry(0x0112, orientation),
             t.pointer(0x8769, 1), t.pointer(0x8825, 2)},
            {t.ascii(0xA430, "Owner Name"), t.ascii(0xA431, "BODY123456"), t.ascii(0xA435, "LENS98765")},
            {t.rationals(2, {{59, 1}, {54, 1}, {0, 1}})},
            {t.ascii(0x010F, "IFD1MAKE"), t.ascii(0x0110, "IFD1MODEL"), t.ascii(0x0131, "IFD1SOFT")},
        },
        3);
}

// All facts of the block are listed, position apart from device, so that each copy can be compared
// with an exact set. Both byte orders run through the same expectations, as the reader and the
// blanking must each honour the block's order.
TEST(PrivacyExif, SerialsOwnerAndIfd1GoUnderGpsDeviceAndStayUnderGps)
{
    const std::set<std::string> gps = {"exif.gps"};
    const std::set<std::string> device = {"exif.make",
                                          "exif.model",
                                          "exif.exif.camera_owner_name",
                                          "exif.exif.body_serial_number",
                                          "exif.exif.lens_serial_number",
                                          "exif.ifd1.make",
                                          "exif.ifd1.model",
                                          "exif.ifd1.software"};
    for (const order o : {order::little, order::big}) {
        const bytes file = jpeg({app0_jfif(), exif_app1(camera_tiff(o)), scan()});
        std::set<std::string> all = device;
        all.insert(gps.begin(), gps.end());
        EXPECT_EQ(found_in(file), all);

        const auto gps_copy = strip(file, EXIF_STRIP_GPS);
        // Equality with the full device set shows both halves of the rule at once: the position is
        // gone, and not one serial, owner or IFD1 text was lost with it.
        EXPECT_EQ(found_in(gps_copy.bytes), device);
        const auto device_copy = strip(file, EXIF_STRIP_GPS_AND_DEVICE);
        EXPECT_EQ(found_in(device_copy.bytes), std::set<std::string>{});
        // Values are overwritten where they lie, so no offset in the block and no segment length
        // has to change.
        EXPECT_EQ(device_copy.bytes.size(), file.size()) << "blanked in place";
        // The check reads through the directories and would miss a text that is merely unlinked,
        // so the raw bytes are searched too.
        for (const char *value : {"BODY123456", "LENS98765", "Owner Name", "IFD1MAKE", "IFD1SOFT"})
            EXPECT_FALSE(contains(device_copy.bytes, value)) << value;
    }
}

// A finding's offset counts from the start of the file, not of the TIFF block, and leads to the
// entry, not to its text. The text itself is given as the value, and a GPS directory has an empty
// one.
TEST(PrivacyExif, AFindingGivesItsEntrysOffsetAndText)
{
    const struct {
        const char *where;
        std::uint16_t tag;
        const char *value;
    } cases[] = {
        {"exif.make", 0x010F, "VelmoraCam"},
        {"exif.exif.body_serial_number", 0xA431, "BODY123456"},
        {"exif.ifd1.software", 0x0131, "IFD1SOFT"},
        {"exif.gps", 0x8825, ""},
    };
    for (const order o : {order::little, order::big}) {
        const bytes file = jpeg({app0_jfif(), exif_app1(camera_tiff(o)), scan()});
        const auto facts = privacy::check_bytes(file).value_or(privacy::fact_list{});
        for (const auto &c : cases) {
            SCOPED_TRACE(c.where);
            const auto f = std::find_if(facts.begin(), facts.end(),
                                        [&](const privacy::fact &x) { return x.where == c.where; });
            // The search may fail, and the end iterator must not be dereferenced below, so this
            // one stops the test.
            ASSERT_NE(f, facts.end());
            EXPECT_EQ(f->value, c.value);
            ASSERT_LT(f->offset + 1, file.size());
            // An entry starts with its tag, stored in the block's byte order. For make, 0x010F,
            // the file must show 0F 01 at the offset in the little-endian block and 01 0F in the
            // big-endian one.
            EXPECT_EQ((bytes{file[f->offset], file[f->offset + 1]}), tiff(o).u16(c.tag)) << f->offset;
        }
    }
}

// No directory can be walked here, so blanking single values is no way out: the texts are in the
// block, but nothing says where. All three modes must get rid of them.
TEST(PrivacyExif, ABlockWhoseFirstDirectoryCannotBeReadIsUnverifiedAndGoes)
{
    const tiff t(order::big);
    // The header puts the first directory at offset 32767, while the block is about thirty bytes
    // long: the header and the 21 characters behind it.
    const bytes block = t.header(0x7FFF) + text("VelmoraCam BODY123456");
    const bytes file = jpeg({app0_jfif(), exif_app1(block), scan()});
    EXPECT_EQ(found_in(file), std::set<std::string>{"exif.unreadable"});
    for (const int mode : MODES) {
        SCOPED_TRACE(mode);
        const bytes copy = strip(file, mode).bytes;
        EXPECT_FALSE(contains(copy, "VelmoraCam"));
        EXPECT_EQ(left_for(copy, mode), std::set<std::string>{});
    }
}

// The text of a shell command's standard output, and whether it exited 0.
std::pair<std::string, bool> command_output(const std::string &command)
{
    // `popen` hands the command to the shell, so paths must be quoted by the caller, and only
    // standard output comes through the pipe. Commands that want error text in the result redirect
    // it themselves.
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"", false};
    std::string out;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, n);
    // The output is read to its end before `pclose` waits for the command. Closing earlier could
    // make a command that is still writing fail, and its exit status would then mean nothing.
    return {out, ::pclose(pipe) == 0};
}

bool exiftool_installed()
{
    // Being static, the answer is worked out once and kept for the process, though the tests ask
    // inside their innermost loops. If the program is missing the shell exits with a non-zero
    // status, so no separate case is needed.
    static const bool installed = command_output("exiftool -ver >/dev/null 2>&1").second;
    return installed;
}

// What exiftool reads in `file`: group, name and value, in its order.
struct exiftool_tag {
    std::string group;
    std::string name;
    std::string value;
};

std::vector<exiftool_tag> exiftool_tags(const temp_dir &dir, const bytes &file)
{
    // The same name is used each time and overwritten, for PNG data as well, since exiftool goes
    // by the content. The caller's directory has to outlive the call.
    const std::string path = dir.write("exiftool.jpg", file);
    // -a keeps repeated tags, -G1 gives the precise group such as IFD0 or ExifIFD, -n prints plain
    // numbers, -ee looks into embedded data and -S gives bare tag names. The parsing below and
    // `exiftool_orientation` rely on this form.
    const auto [out, ok] = command_output("exiftool -a -G1 -n -ee -S '" + path + "' 2>&1");
    EXPECT_TRUE(ok) << out;
    std::vector<exiftool_tag> tags;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        // "[Group] Name: value"
        const std::size_t close = l.find("] ");
        // The search starts after the group, and the first ": " ends the name, so a value may hold
        // a colon itself. For "[IFD0] Make: VelmoraCam" `close` is 5 and `colon` is 11, which
        // gives the group IFD0, the name Make and the value from 13 on. If `close` was not found,
        // this search finds nothing either.
        const std::size_t colon = l.find(": ", close);
        if (l.starts_with("[") && close != std::string::npos && colon != std::string::npos)
            tags.push_back(
                {l.substr(1, close - 1), l.substr(close + 2, colon - close - 2), l.substr(colon + 2)});
    }
    return tags;
}

// The tags that exiftool finds in a copy stripped in `mode` and should not.
std::vector<std::string> exiftool_leaks(const temp_dir &dir, const bytes &copy, int mode)
{
    const auto has = [](const std::string &s, std::string_view part) {
        return s.find(part) != std::string::npos;
    };
    std::vector<std::string> out;
    // Tags of the Composite group are skipped because exiftool derives them from other tags:
    // whatever they show is judged where it really stands.
    for (const exiftool_tag &t : exiftool_tags(dir, copy)) {
        if (t.group == "Composite")
            continue;
        const bool position = t.group == "GPS" || has(t.name, "GPS");
        const bool serial = has(t.name, "Serial") || has(t.name, "OwnerName");
        // Make, Model and Software must match exactly and stand in an EXIF directory, so a tag of
        // that name from some other block, such as a colour profile, is not counted as the
        // camera's.
        const bool device = (t.group.starts_with("IFD") || t.group == "ExifIFD") &&
                            (t.name == "Make" || t.name == "Model" || t.name == "Software");
        // A position counts in every mode. Serials, owners and devices count unless the mode is
        // gps, which promises to keep them.
        if (position || (mode != EXIF_STRIP_GPS && (serial || device)))
            out.push_back(t.group + ":" + t.name + "=" + t.value);
    }
    return out;
}

// The Orientation that the library's reader takes from a file's EXIF, or 0.
std::uint32_t read_orientation(const bytes &file)
{
    // Reads through the same functions as the library's callers, so a repeated or oddly typed tag
    // is resolved as they would see it. EXIF orientations run from 1 to 8, which leaves 0 free to
    // mean that there is none.
    const auto tiff = velmora::jpeg_find_exif(file);
    velmora::exif_info info;
    if (!tiff || velmora::read_exif_info(*tiff, info) != velmora::exif_outcome::filled ||
        !info.has_orientation)
        return 0;
    return info.orientation;
}

// The last IFD0 Orientation that exiftool reads, as a number, or 0.
std::uint32_t exiftool_orientation(const temp_dir &dir, const bytes &file)
{
    // Each match overwrites the one before, so with repeated tags the last one wins, the same
    // choice the library's reader makes. `stoul` depends on the -n option: without it exiftool
    // would print words.
    std::uint32_t found = 0;
    for (const exiftool_tag &t : exiftool_tags(dir, file))
        if (t.group == "IFD0" && t.name == "Orientation")
            found = static_cast<std::uint32_t>(std::stoul(t.value));
    return found;
}

// One TIFF block and what must become of it. The mode is part of the case because a block with
// nothing but a position to lose, or nothing but an orientation to keep, shows its point in one
// mode.
struct walk_case {
    const char *name;
    bytes tiff;
    int mode;
    // The names tell the path in broad terms. Directories reached through an Exif, SubIFD or
    // interoperability pointer are reported under "exif.exif", and those on the chain of linked
    // directories under "exif.ifd1", the third one included. With a pointer back to IFD0 the
    // serial is expected under "exif." alone, the name of the first visit.
    std::set<std::string> found;        // what the check finds in the original, among others
    std::vector<std::string_view> gone; // texts that the copy no longer holds
};

// The pass and the check reach every directory that the library's reader
// reaches, each once, and take a repeated tag as the reader does: the last.
TEST(PrivacyExif, WalksTheDirectoriesAndTakesTheEntriesThatTheLibraryReads)
{
    const tiff le(order::little);
    const tiff be(order::big);
    // In each list directory 0 is IFD0 and the rest are reached by pointers: 0x8769 to Exif,
    // 0x8825 to GPS, 0x014A to a SubIFD, 0xA005 to interoperability. Repeated pointers and cycles
    // are included on purpose, so a walk has to remember where it has been, or it would miss a
    // directory or not come to an end.
    const walk_case cases[] = {
        {"the serial behind a second Exif pointer",
         le.build({{le.ascii(0x010F, "VelmoraCam"), le.pointer(0x8769, 1), le.pointer(0x8769, 2)},
                   {le.short_entry(0x8827, 100)},
                   {le.ascii(0xA431, "BODY123456")}}),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.make", "exif.exif.body_serial_number"},
         {"VelmoraCam", "BODY123456"}},
        {"Exif pointers to two directories, one of them twice",
         be.build({{be.pointer(0x8769, 1), be.pointer(0x8769, 2), be.pointer(0x8769, 1)},
                   {be.ascii(0xA435, "LENS98765")},
                   {be.ascii(0xA431, "BODY123456"), be.ascii(0xA430, "Owner Name")}}),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.exif.lens_serial_number", "exif.exif.body_serial_number", "exif.exif.camera_owner_name"},
         {"LENS98765", "BODY123456", "Owner Name"}},
        {"an Exif pointer back to IFD0",
         be.build({{be.pointer(0x8769, 0), be.ascii(0xA431, "BODY123456"), be.pointer(0x8825, 1)},
                   {be.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}}),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.gps", "exif.body_serial_number"},
         {"BODY123456"}},
        {"an Exif pointer to IFD1",
         with_ifd1(le,
                   {{le.pointer(0x8769, 1)}, {le.ascii(0x0110, "IFD1MODEL"), le.ascii(0xA431, "BODY123456")}},
                   1),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.exif.model", "exif.exif.body_serial_number"},
         {"IFD1MODEL", "BODY123456"}},
        // Tags in a directory that does not usually hold them are read there
        // by exiftool all the same.
        {"serials and an owner straight in IFD0",
         le.build({{le.ascii(0x010F, "VelmoraCam"), le.ascii(0xA430, "Owner Name"),
                    le.ascii(0xA431, "BODY123456"), le.ascii(0xA435, "LENS98765")}}),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.make", "exif.camera_owner_name", "exif.body_serial_number", "exif.lens_serial_number"},
         {"VelmoraCam", "Owner Name", "BODY123456", "LENS98765"}},
        {"a make, model and software in the Exif directory",
         be.build({{be.pointer(0x8769, 1)},
                   {be.ascii(0x010F, "ExifMake"), be.ascii(0x0110, "ExifModel"),
                    be.ascii(0x0131, "ExifSoftware"), be.ascii(0xC62F, "CAMERA42")}}),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.exif.make", "exif.exif.model", "exif.exif.software", "exif.exif.camera_serial_number"},
         {"ExifMake", "ExifModel", "ExifSoftware", "CAMERA42"}},
        {"a GPS directory behind IFD1",
         with_ifd1(le,
                   {{le.ascii(0x010F, "VelmoraCam")},
                    {le.pointer(0x8825, 2)},
                    {le.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}},
                   1),
         EXIF_STRIP_GPS,
         {"exif.ifd1.gps"},
         {}},
        {"a GPS pointer in the Exif directory",
         be.build({{be.pointer(0x8769, 1)},
                   {be.pointer(0x8825, 2)},
                   {be.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}}),
         EXIF_STRIP_GPS,
         {"exif.exif.gps"},
         {}},
        {"a GPS pointer behind the interoperability pointer",
         le.build({{le.pointer(0x8769, 1)},
                   {le.pointer(0xA005, 2)},
                   {le.pointer(0x8825, 3)},
                   {le.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}}),
         EXIF_STRIP_GPS,
         {"exif.exif.gps"},
         {}},
        {"an Exif directory behind IFD1",
         with_ifd1(
             be,
             {{be.ascii(0x010F, "VelmoraCam")}, {be.pointer(0x8769, 2)}, {be.ascii(0xA431, "BODY123456")}},
             1),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.exif.body_serial_number"},
         {"BODY123456"}},
        {"a GPS pointer in a SubIFD",
         le.build({{le.pointer(0x014A, 1)},
                   {le.pointer(0x8825, 2)},
                   {le.rationals(4, {{10, 1}, {45, 1}, {0, 1}})}}),
         EXIF_STRIP_GPS,
         {"exif.exif.gps"},
         {}},
        {"a GPS pointer and a make in IFD2",
         [&] {
             // The list is named because offsets are needed from it twice: `directory_offset`
             // works out where a directory lands from the same list that `build` lays out.
             const std::vector<directory> dirs = {{le.ascii(0x010F, "VelmoraCam")},
                                                  {le.short_entry(0x0103, 6)},
                                                  {le.ascii(0x0110, "IFD2MODEL"), le.pointer(0x8825, 3)},
                                                  {le.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}};
             bytes block = with_ifd1(le, dirs, 1);
             const bytes link = le.u32(le.directory_offset(dirs, 2));
             // Directory 1 has a single entry, so its link lies 2 + 12 bytes after its start.
             // Writing the offset of directory 2 there makes a chain of three, IFD0 to IFD1 to
             // IFD2, which `with_ifd1` alone cannot do.
             std::copy(link.begin(), link.end(), block.begin() + le.directory_offset(dirs, 1) + 2 + 12);
             return block;
         }(),
         EXIF_STRIP_GPS_AND_DEVICE,
         {"exif.ifd1.gps", "exif.ifd1.model"},
         {"IFD2MODEL"}},
        {"Orientation 3, then 6",
         be.build({{be.short_entry(0x0112, 3), be.short_entry(0x0112, 6)}}),
         EXIF_STRIP_ALL,
         {},
         {}},
        {"Orientation 6 as a LONG",
         be.build({{be.long_entry(0x0112, 6), be.ascii(0x010F, "VelmoraCam")}}),
         EXIF_STRIP_ALL,
         {},
         {"VelmoraCam"}},
    };
    const temp_dir dir;
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = jpeg({app0_jfif(), exif_app1(c.tiff), scan()});
        const std::set<std::string> found = found_in(file);
        // A subset is enough here: a block may hold more facts than the case is about, and the
        // exact sets are tested elsewhere.
        for (const std::string &where : c.found)
            EXPECT_TRUE(found.count(where)) << where << " in " << hex(c.tiff);
        const bytes copy = strip(file, c.mode).bytes;
        EXPECT_EQ(left_for(copy, c.mode), std::set<std::string>{});
        for (const std::string_view value : c.gone)
            EXPECT_FALSE(contains(copy, value)) << value;
        // The copy must read as the file did, including the answer 0 for no orientation. With 3
        // and then 6 the reader takes 6, so mode all must keep 6. A case with Orientation 1 under
        // mode all would not fit this line, because that mode writes no EXIF for it and the copy
        // would read as 0.
        const std::uint32_t orientation = read_orientation(file);
        EXPECT_EQ(read_orientation(copy), orientation) << hex(copy);
        if (!exiftool_installed())
            continue;
        EXPECT_EQ(exiftool_leaks(dir, copy, c.mode), std::vector<std::string>{});
        // Exiftool's reading of the copy is held against the library's reading of the file, so the
        // two readers must also agree on which repeated tag counts.
        EXPECT_EQ(exiftool_orientation(dir, copy), orientation);
    }
    // The skip comes after the loop, so the checks that need no tool have run by then and their
    // failures still count. It marks the result as less than complete.
    if (!exiftool_installed())
        GTEST_SKIP()
            << "exiftool is not installed: the copies were judged by the check and the library alone";
}

// Names that look like a place or a device and are not the photo's: the
// creator's and the licensor's addresses, a model release, a velocity.
TEST(PrivacyXmp, ContactAddressesAndLookalikeNamesStayInEveryMode)
{
    // The traps are in the names. Velocity and Opacity both end in "city", ModelReleaseStatus
    // begins with "Model", and the contact fields contain City, Country or Region, so matching on
    // parts of names would take them out.
    const std::string packet = xmp_packet(
        std::string(DC) +
            "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\" "
            "xmlns:plus=\"http://ns.useplus.org/ldf/xmp/1.0/\" xmlns:cam=\"http://example.com/cam/1.0/\" "
            "xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\" plus:ModelReleaseStatus=\"MR-NON\" "
            "cam:Velocity=\"3.5\" cam:Opacity=\"1\"",
        "<Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrCity=\"Bergen\" "
        "Iptc4xmpCore:CiAdrCtry=\"Norway\" "
        "Iptc4xmpCore:CiAdrRegion=\"Vestland\"/>"
        "<plus:Licensor><rdf:Seq><rdf:li "
        "rdf:parseType=\"Resource\"><plus:LicensorCity>Oslo</plus:LicensorCity>"
        "<plus:LicensorCountry>Norway</plus:LicensorCountry></rdf:li></rdf:Seq></plus:Licensor>"
        "<xmpRights:Owner><rdf:Bag><rdf:li>Kari</rdf:li></rdf:Bag></xmpRights:Owner>" +
            std::string(TITLE));
    const bytes file = jpeg({app0_jfif(), xmp_app1(packet), scan()});
    EXPECT_EQ(found_in(file), std::set<std::string>{});
    // Nothing goes, so the packet is not rewritten and the copy is the same file. Mode all is left
    // out because it drops the packet whatever it says.
    for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE})
        EXPECT_EQ(strip(file, mode).bytes, file) << mode;
}

// `value` is the text as the check shows it, which may be shorter than what the file holds, while
// `at` is compared with the raw bytes at the offset.
struct located_case {
    const char *name;
    std::string attributes;
    std::string elements;
    const char *where;
    std::string_view at; // what the file holds at the finding's offset
    const char *value;
};

TEST(PrivacyXmp, FindingsGiveWhereInTheFileTheyStartAndWhatTheySay)
{
    const std::string ns = "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
                           "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" ";
    // An attribute is located by the first letter of its name and an element by its opening
    // bracket; in a structure it is the member that counts, not the outer element. White space
    // around a text is trimmed, so "\n  VX-100 " gives "VX-100", the items of a list are joined
    // with a space, and a value of 200 letters is given as empty and not cut off.
    const located_case cases[] = {
        {"attribute", ns + "exif:Make=\"Velmora\"", "", "xmp:exif:Make", "exif:Make=", "Velmora"},
        {"element", ns, "<exif:Model>\n  VX-100 </exif:Model>", "xmp:exif:Model", "<exif:Model>", "VX-100"},
        {"member of a structure", ns,
         "<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
         "<exif:GPSLongitude>16,20.28E</exif:GPSLongitude></rdf:li></rdf:Bag></Iptc4xmpExt:LocationCreated>",
         "xmp:Iptc4xmpExt:LocationCreated/exif:GPSLongitude", "<exif:GPSLongitude>", "16,20.28E"},
        {"items of a list", ns,
         "<Iptc4xmpExt:City><rdf:Alt><rdf:li xml:lang=\"x-default\">Oslo</rdf:li><rdf:li xml:lang=\"nb\">"
         "Christiania</rdf:li></rdf:Alt></Iptc4xmpExt:City>",
         "xmp:Iptc4xmpExt:City", "<Iptc4xmpExt:City>", "Oslo Christiania"},
        {"a value too long to show", ns + "exif:Software=\"" + std::string(200, 'x') + "\"", "",
         "xmp:exif:Software", "exif:Software=", ""},
    };
    for (const located_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = jpeg({app0_jfif(), xmp_app1(xmp_packet(c.attributes, c.elements)), scan()});
        const auto facts = privacy::check_bytes(file);
        ASSERT_TRUE(facts.has_value());
        // Each packet hides one fact, and a second finding, say for the structure as well as its
        // member, would be a repeat. The assertion also makes `front` valid.
        ASSERT_EQ(facts->size(), 1u);
        const privacy::fact &f = facts->front();
        EXPECT_EQ(f.where, c.where);
        EXPECT_EQ(f.value, c.value);
        ASSERT_LT(f.offset, file.size());
        // The end is held to the size of the file, so a finding near its end gives a short string
        // and a failed comparison, not a read past the last byte.
        EXPECT_EQ(std::string(file.begin() + static_cast<std::ptrdiff_t>(f.offset),
                              file.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(f.offset + c.at.size(), file.size()))),
                  c.at);
    }
}

// The XMP tags that exiftool reads in `file` and that `mode` should have
// taken out: places and positions, and under gps-device devices and serials.
std::vector<std::string> exiftool_xmp_leaks(const temp_dir &dir, const bytes &file, int mode)
{
    const auto has = [](const std::string &s, std::string_view part) {
        return s.find(part) != std::string::npos;
    };
    std::vector<std::string> out;
    for (const exiftool_tag &t : exiftool_tags(dir, file)) {
        if (!t.group.starts_with("XMP") || t.name.starts_with("Creator") || t.name.starts_with("Licensor") ||
            has(t.name, "Copyright") || t.name == "WebStatement")
            continue;
        // Exiftool joins the names of a structure and its member into one tag name, such as
        // LocationShownCity, so a place can only be recognised by a part of the name.
        const bool place = has(t.name, "GPS") || has(t.name, "Latitude") || has(t.name, "Longitude") ||
                           has(t.name, "Altitude") || has(t.name, "City") || has(t.name, "Country") ||
                           has(t.name, "State") || has(t.name, "Location") || has(t.name, "WorldRegion");
        // Make and Model are matched at the end of the name for the same joined names. Matching
        // them anywhere would also catch ModelReleaseStatus, which is to stay.
        const bool device = has(t.name, "Serial") || has(t.name, "OwnerName") || t.name.ends_with("Make") ||
                            t.name.ends_with("Model") || t.name == "Software";
        if (place || (mode != EXIF_STRIP_GPS && device))
            out.push_back(t.group + ":" + t.name + "=" + t.value);
    }
    return out;
}

TEST(PrivacyXmp, ExiftoolReadsNoRemovedPropertyInTheCopy)
{
    // Exiftool is the judge of nearly all that follows, so the test is skipped before any work,
    // unlike those that can do part of their job without it.
    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: nothing to judge the copies by";
    std::vector<std::pair<std::string, bytes>> files;
    // This packet needs no corpus. It has a device, a serial number and a state as attributes, and
    // a city and a latitude inside a location structure, so each kind the two modes tell apart is
    // present.
    files.emplace_back(
        "made here",
        jpeg(
            {app0_jfif(),
             xmp_app1(xmp_packet(
                 std::string(DC) +
                     "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:exifEX=\"http://cipa.jp/exif/1.0/\" "
                     "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" "
                     "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" exif:Make=\"Velmora\" "
                     "exif:Model=\"VX-100\" exifEX:LensSerialNumber=\"L42\" photoshop:State=\"Viken\"",
                 "<Iptc4xmpExt:LocationShown><rdf:Bag><rdf:li rdf:parseType=\"Resource\">"
                 "<Iptc4xmpExt:City>Oslo</Iptc4xmpExt:City><exif:GPSLatitude>59,54.6N</exif:GPSLatitude>"
                 "</rdf:li></rdf:Bag></Iptc4xmpExt:LocationShown>" +
                     std::string(TITLE))),
             scan()}));
#ifdef VELMORA_CORPUS_DIR
    for (const char *name : {"canon_eos_350d_progressive_mm.jpg", "iptc_2021_xmp_progressive.jpg"})
        files.emplace_back(name, read_all(std::string(VELMORA_CORPUS_DIR) + "/jpeg/" + name));
#else
    std::printf("no corpus: only the file made here is judged\n");
#endif
    const temp_dir dir;
    for (const auto &[name, file] : files) {
        SCOPED_TRACE(name);
        // An empty list of leaks in the copy proves something only if exiftool found leaks in the
        // file before.
        EXPECT_FALSE(exiftool_xmp_leaks(dir, file, EXIF_STRIP_GPS_AND_DEVICE).empty())
            << "the file leaks to begin with";
        for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
            SCOPED_TRACE(mode);
            const auto copy = strip(file, mode);
            EXPECT_EQ(exiftool_xmp_leaks(dir, copy.bytes, mode), std::vector<std::string>{});
            EXPECT_EQ(left_for(copy.bytes, mode), std::set<std::string>{});
        }
    }
}

// An AFCP trailer at `start` of the file holding one IPTC record.
bytes afcp_trailer(std::uint32_t start, const bytes &iptc)
{
    // The header is the mark, two 16-bit fields and a 32-bit one, 12 bytes, and the single entry
    // is its tag, a size and an offset, 12 more. The record therefore begins 24 bytes after
    // `start`. Its offset counts from the start of the file, so `start` must equal the size of all
    // that comes before the trailer. A closing mark gives `start` again, letting a reader find the
    // trailer from the end.
    constexpr std::uint32_t HEADER = 12, ENTRY = 12;
    return text("AXS!") + be16(1) + be16(1) + be32(0) + text("IPTC") +
           be32(static_cast<std::uint32_t>(iptc.size())) + be32(start + HEADER + ENTRY) + iptc +
           text("AXS!") + be32(start) + be32(0);
}

TEST(PrivacyIptc, ARecordAfterTheImagesEndIsFoundAndGoes)
{
    // The string view is given its length because the two bytes begin with a zero, at which a
    // plain literal would end. The caption is in the record to show that a harmless dataset is not
    // reported.
    const bytes record = iptc_dataset(2, 0, std::string_view("\x00\x04", 2)) + iptc_dataset(2, 90, "Oslo") +
                         iptc_dataset(2, 101, "Norway") + iptc_dataset(2, 120, "Harbour");
    const bytes image = jpeg({app0_jfif(), scan()});
    const struct {
        const char *name;
        bytes file;
    } cases[] = {
        {"AFCP trailer", image + afcp_trailer(static_cast<std::uint32_t>(image.size()), record)},
        {"bare record", image + record},
        {"behind the second image of a multi-picture file",
         mpf_file({app0_jfif(), scan()}, jpeg({scan()})) + record},
    };
    const temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto facts = privacy::check_bytes(c.file).value_or(privacy::fact_list{});
        std::set<std::string> values;
        for (const auto &f : facts) {
            values.insert(f.value);
            // 0x1C is the byte that starts a dataset, so the offset leads to the dataset itself,
            // also when the record lies inside a trailer. `at` throws if an offset is past the
            // end.
            EXPECT_EQ(c.file.at(f.offset), 0x1C) << f.where;
        }
        // The two places are found and the caption is not. The values are compared because the
        // reported place differs with where the record lies.
        EXPECT_EQ(values, (std::set<std::string>{"Oslo", "Norway"}));
        for (const int mode : MODES) {
            SCOPED_TRACE(mode);
            // The GPS modes must act here too, although the record stands after the end of the
            // image, where a pass over the segments alone would not come.
            const auto copy = strip(c.file, mode);
            EXPECT_FALSE(contains(copy.bytes, "Oslo"));
            EXPECT_FALSE(contains(copy.bytes, "Norway"));
            EXPECT_EQ(left_for(copy.bytes, mode), std::set<std::string>{});
            if (!exiftool_installed())
                continue;
            // These are exiftool's names for datasets 90 and 101.
            for (const exiftool_tag &t : exiftool_tags(dir, copy.bytes))
                EXPECT_FALSE(t.name == "City" || t.name == "Country-PrimaryLocationName")
                    << t.group << ":" << t.name;
        }
    }
}

// The bytes exiftool extracts as the file's trailer; none when it reads none.
bytes exiftool_trailer(const temp_dir &dir, const bytes &file)
{
    // Errors are thrown away and the exit status is not looked at, as a file without a trailer is
    // an ordinary case that gives no bytes.
    const std::string path = dir.write("trailer.jpg", file);
    const std::string out = command_output("exiftool -b -Trailer '" + path + "' 2>/dev/null").first;
    return bytes(out.begin(), out.end());
}

// Bytes after the last image: padding holds nothing and stays; an IPTC
// record with places goes in every mode; any other bytes may hold a
// position, so the check cannot call the file clean, gps keeps them and
// gps-device leaves them out, each saying so.
TEST(PrivacyTrailer, WhatCannotBeReadIsUnverifiedKeptUnderGpsAndLeftOutUnderGpsDevice)
{
    const bytes places = iptc_dataset(2, 0, std::string_view("\x00\x04", 2)) + iptc_dataset(2, 90, "Berlin") +
                         iptc_dataset(2, 101, "Germany");
    // Bytes that only look like a dataset here and there.
    const bytes lookalike = bytes{0x1C, 0x02, 90, 0x00, 0x02, 'O', 's', 0x00, 0x1C, 0x02} + bytes(8, 0x1C);
    // The three outcomes the check can reach for such bytes. Runs of 0x00 or of 0xFF count as fill
    // at any length, a single byte included, but a run of spaces does not.
    enum class verdict { fill, places, unverified };
    // The lookalike starts with what could be a city dataset, 2:90 with a length of 2 and the
    // letters "Os", but a zero follows where the next dataset would have to begin. One plausible
    // dataset is therefore not enough to call the bytes a record, and they count as unknown.
    const struct {
        const char *name;
        bytes trailer;
        verdict is;
    } cases[] = {
        {"text", text("Berlin 52.5200 13.4050"), verdict::unverified},
        {"zero fill", bytes(300, 0x00), verdict::fill},
        {"0xFF fill", bytes(300, 0xFF), verdict::fill},
        {"one 0xFF", bytes{0xFF}, verdict::fill},
        {"fill of spaces", bytes(300, ' '), verdict::unverified},
        {"zeros, then text", bytes(100, 0x00) + text("52.52,13.40"), verdict::unverified},
        {"IPTC record with places", places, verdict::places},
        {"loose bytes like an IPTC record", lookalike, verdict::unverified},
        {"a small JPEG with a position", gps_jpeg(), verdict::unverified},
    };
    // In a multi-picture file the trailer begins after the last image listed in the index, not
    // after the first end-of-image marker, so each trailer is tried behind both kinds of host.
    const struct {
        const char *name;
        bytes file;
    } hosts[] = {
        {"one image", jpeg({app0_jfif(), scan()})},
        {"after the last image of a multi-picture file", mpf_file({app0_jfif(), scan()}, jpeg({scan()}))},
    };
    const temp_dir dir;
    for (const auto &host : hosts) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(host.name) + ": " + c.name);
            const bytes file = host.file + c.trailer;
            const auto facts = privacy::check_bytes(file).value_or(privacy::fact_list{});
            std::set<std::string> wheres;
            for (const auto &f : facts) {
                wheres.insert(f.where);
                // No finding may point into the image: the hosts hold no facts of their own, and a
                // lower offset would mean that the trailer's start was misjudged.
                EXPECT_GE(f.offset, host.file.size()) << f.where;
            }
            switch (c.is) {
            case verdict::fill:
                EXPECT_EQ(wheres, std::set<std::string>{});
                break;
            case verdict::places:
                EXPECT_EQ(wheres, (std::set<std::string>{"trailer.iptc.city", "trailer.iptc.country"}));
                break;
            case verdict::unverified:
                // Unknown bytes give one fact for the whole trailer, placed at its first byte.
                // That also holds for zeros followed by text, where the text starts 100 bytes
                // further on.
                ASSERT_EQ(facts.size(), 1u);
                EXPECT_EQ(facts[0].where, "trailer");
                EXPECT_EQ(facts[0].what, privacy::fact_kind::unchecked);
                EXPECT_EQ(facts[0].offset, host.file.size());
                break;
            }
            for (const int mode : MODES) {
                SCOPED_TRACE(mode);
                const auto copy = strip(file, mode);
                // The host is stripped without the trailer to give the expected image part, so
                // what stands behind an image may not change how the image is copied.
                const bytes without = strip(host.file, mode).bytes;
                // Fill is kept in both GPS modes and dropped by mode all. Unknown bytes are kept
                // under gps alone. A record with places is dropped in all three modes, so for it
                // neither side of the condition is true.
                const bool kept = c.is == verdict::fill
                                      ? mode != EXIF_STRIP_ALL
                                      : c.is == verdict::unverified && mode == EXIF_STRIP_GPS;
                EXPECT_EQ(copy.bytes, kept ? without + c.trailer : without);
                // exiftool counts a multi-picture file's images into its trailer.
                if (exiftool_installed()) {
                    EXPECT_EQ(exiftool_trailer(dir, copy.bytes),
                              exiftool_trailer(dir, without) + (kept ? c.trailer : bytes{}));
                }
                // Mode all leaves every trailer out by its own rule.
                if (mode == EXIF_STRIP_ALL)
                    continue;
                // Fill is passed over in silence. A removed record and unknown bytes give one note
                // each, and the assertion makes sure there is a first note to read below.
                ASSERT_EQ(copy.notes.size(), c.is == verdict::fill ? 0u : 1u);
                if (c.is == verdict::unverified) {
                    // The note must begin with the size and the position, so that a user can find
                    // the bytes. For the 22 characters of the first case it reads "trailer of 22
                    // unknown bytes at offset", then the size of the host.
                    const std::string where = "trailer of " + std::to_string(c.trailer.size()) +
                                              " unknown bytes at offset " + std::to_string(host.file.size());
                    EXPECT_EQ(copy.notes[0].rfind(where, 0), 0u) << copy.notes[0];
                    EXPECT_TRUE(copy.notes[0].ends_with(kept ? ": kept" : ": left out")) << copy.notes[0];
                }
            }
            // exiftool reads as the trailer the very bytes judged here.
            if (exiftool_installed()) {
                EXPECT_EQ(exiftool_trailer(dir, file), exiftool_trailer(dir, host.file) + c.trailer);
            }
        }
    }
    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: the trailers were judged by bytes alone";
}

// The extension segments and the HasExtendedXMP attribute of the main packet must carry the same
// 32 characters, since that is how a reader ties the two together.
constexpr std::string_view EXTENSION_GUID = "0123456789ABCDEF0123456789ABCDEF";

// The APP1 segments that carry `packet` as extended XMP, split at `cuts`,
// in the order of `order` (indices of the pieces).
std::vector<bytes> extension_segments(const std::string &packet, const std::vector<std::size_t> &cuts,
                                      const std::vector<std::size_t> &order)
{
    // `bounds` becomes 0, the cuts and the packet's size, so piece i runs from bounds[i] to
    // bounds[i + 1]. Cuts at 60 and 150 give three pieces. The cuts must rise and lie within the
    // packet.
    std::vector<std::size_t> bounds = {0};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(packet.size());
    std::vector<bytes> out;
    // Each segment states the length of the whole packet and the offset of its piece. An index
    // left out of `order` therefore makes a gap that can be noticed, and any order of the others
    // can be put right by offset.
    for (const std::size_t i : order)
        out.push_back(
            segment(0xE1, text("http://ns.adobe.com/xmp/extension/") + bytes{0} + text(EXTENSION_GUID) +
                              be32(static_cast<std::uint32_t>(packet.size())) +
                              be32(static_cast<std::uint32_t>(bounds[i])) +
                              text(std::string_view(packet).substr(bounds[i], bounds[i + 1] - bounds[i]))));
    return out;
}

TEST(PrivacyXmp, ExtendedXmpIsPutTogetherByOffsetAndGoesWhenItHoldsWhatAModeRemoves)
{
    // The main packet holds the harmless title and the link to the extension, so it has nothing to
    // lose itself and must survive even when the extension goes.
    const bytes main = xmp_app1(xmp_packet(std::string(DC) +
                                               "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
                                               "xmpNote:HasExtendedXMP=\"" +
                                               std::string(EXTENSION_GUID) + "\"",
                                           TITLE));
    // With the cuts used below, 60 falls within the address of the rdf namespace and 150 within
    // that of the exif one. No piece can be parsed by itself, so the properties are found only
    // after the pieces are joined.
    const std::string leaking =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:Make=\"Velmora\" "
        "exif:GPSLatitude=\"59,54.6N\"/></rdf:RDF></x:xmpmeta>";
    const std::string harmless = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                 "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                                 "<rdf:Description rdf:about=\"\" "
                                 "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/jpeg\"/>"
                                 "</rdf:RDF></x:xmpmeta>";
    const auto file_of = [&](const std::vector<bytes> &extension) {
        bytes file = SOI + app0_jfif() + main;
        for (const bytes &s : extension)
            file += s;
        return file + scan();
    };
    // The missing piece in the last case is the middle one, so both ends of the packet are there
    // and only the offsets and the total length give the gap away.
    const struct {
        const char *name;
        bytes file;
        std::set<std::string> found;
    } cases[] = {
        {"chunks out of order",
         file_of(extension_segments(leaking, {60, 150}, {2, 0, 1})),
         {"extension.xmp:exif:Make", "extension.xmp:exif:GPSLatitude"}},
        {"nothing to remove", file_of(extension_segments(harmless, {50}, {1, 0})), {}},
        {"a chunk missing", file_of(extension_segments(leaking, {60, 150}, {0, 2})), {"xmp.extension"}},
    };
    const temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto facts = privacy::check_bytes(c.file).value_or(privacy::fact_list{});
        std::set<std::string> found;
        for (const auto &f : facts) {
            found.insert(f.where);
            // The properties are found in a packet put together in memory, yet the offset must
            // lead to the file, where the last piece comes first. Both names lie whole within that
            // piece, so "exif" can be read in one go. An incomplete packet has no property to
            // point to and is excused by its kind.
            const std::string at(c.file.begin() + static_cast<std::ptrdiff_t>(f.offset),
                                 c.file.begin() + static_cast<std::ptrdiff_t>(f.offset) + 4);
            EXPECT_TRUE(at == "exif" || f.what == fact_kind::unchecked) << f.where << " at " << at;
        }
        EXPECT_EQ(found, c.found);
        for (const int mode : MODES) {
            SCOPED_TRACE(mode);
            const auto copy = strip(c.file, mode);
            EXPECT_EQ(left_for(copy.bytes, mode), std::set<std::string>{});
            // An extension is kept or dropped as a whole and not rewritten. One with a make and a
            // latitude goes under gps too, make included, and the harmless one stays in both GPS
            // modes.
            EXPECT_EQ(contains(copy.bytes, "ns.adobe.com/xmp/extension/"),
                      mode != EXIF_STRIP_ALL && c.found.empty());
            if (mode != EXIF_STRIP_ALL) {
                EXPECT_TRUE(contains(copy.bytes, "Harbour")) << "the main packet stays";
            }
            if (!exiftool_installed())
                continue;
            for (const exiftool_tag &t : exiftool_tags(dir, copy.bytes)) {
                EXPECT_FALSE(t.name == "GPSLatitude" || (mode != EXIF_STRIP_GPS && t.name == "Make"))
                    << t.group << ":" << t.name;
            }
        }
    }
    // If exiftool did not read the extension in the file as given, its silence about the copies
    // would mean nothing. This relies on the first case being the complete packet that leaks.
    if (exiftool_installed()) {
        const auto tags = exiftool_tags(dir, cases[0].file);
        EXPECT_TRUE(std::any_of(tags.begin(), tags.end(), [](const exiftool_tag &t) {
            return t.name == "GPSLatitude";
        })) << "exiftool reads the extension of the original";
    }
}

bytes be_double(double value)
{
    // The bits are copied with `memcpy` because reading a double through an integer pointer is
    // undefined. The high half is written first, which gives big-endian order on any host.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return be32(static_cast<std::uint32_t>(bits >> 32)) + be32(static_cast<std::uint32_t>(bits));
}

// A thermal camera's FFF block, big-endian, with a GPS record and a camera
// record naming its model and serial number.
bytes flir_block()
{
    // The two directory entries are 32 bytes each, so the directory fills 0x40 to 0x80 exactly and
    // the GPS record can start there. The camera record follows at 0xE8. Changing a size moves
    // what comes after it, and the entries take their offsets from these same constants.
    constexpr std::uint32_t DIRECTORY = 0x40, GPS_AT = 0x80, GPS_SIZE = 0x68, CAMERA_AT = GPS_AT + GPS_SIZE,
                            CAMERA_SIZE = 0x240;
    // Three letters and 17 zeros bring the next field to 0x14, so the offset of the directory
    // stands at 0x18 and the number of its entries, 2, at 0x1C. The rest up to the directory is
    // padding.
    bytes header = text("FFF") + bytes(0x11, 0) + be32(100) + be32(DIRECTORY) + be32(2);
    header.resize(DIRECTORY, 0);
    const auto entry = [](std::uint16_t type, std::uint32_t at, std::uint32_t size) {
        return be16(type) + be16(1) + be32(0x64) + be32(1) + be32(at) + be32(size) + bytes(12, 0);
    };
    // The fields before the numbers take 16 bytes, which puts the latitude at 0x10 of the record
    // and the longitude at 0x18. The resize that follows brings the datum text to 0x58.
    bytes gps = be32(1) + bytes{2, 2, 0, 0} + text("N") + bytes{0} + text("E") + bytes{0} + bytes(4, 0) +
                be_double(59.9) + be_double(10.75);
    gps.resize(0x58, 0);
    gps += text("WGS-84");
    gps.resize(GPS_SIZE, 0);
    bytes camera(CAMERA_SIZE, 0);
    // Writes into the zeroed record without changing its size, so each text ends at a zero byte.
    // The position plus the text must stay within `CAMERA_SIZE`.
    const auto put = [&](std::size_t at, std::string_view value) {
        std::copy(value.begin(), value.end(), camera.begin() + at);
    };
    put(0xD4, "VX-T1");
    put(0x104, "470023842");
    bytes block = header + entry(0x2B, GPS_AT, GPS_SIZE) + entry(0x20, CAMERA_AT, CAMERA_SIZE);
    block.resize(GPS_AT, 0);
    return block + gps + camera;
}

// The block as APP1 chunks, split at `cut`, the chunks numbered in `order`.
std::vector<bytes> flir_segments(const bytes &block, std::size_t cut, const std::vector<std::uint8_t> &order)
{
    // `cut` must lie within the block. `order` may hold 0 and 1, as each number is both written
    // into the segment and used to pick the piece.
    const bytes pieces[] = {bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut)),
                            bytes(block.begin() + static_cast<std::ptrdiff_t>(cut), block.end())};
    std::vector<bytes> out;
    // Leaving a number out drops its piece, while the byte after the number stays 1, so a lone
    // chunk still shows that it belongs to a longer record.
    for (const std::uint8_t n : order)
        out.push_back(segment(0xE1, text("FLIR") + bytes{0, 1, n, 1} + pieces[n]));
    return out;
}

TEST(PrivacyVendor, AThermalCamerasRecordIsReadAndItsPositionBlankedInPlace)
{
    const auto file_of = [](const std::vector<bytes> &segments) {
        bytes file = SOI + app0_jfif();
        for (const bytes &s : segments)
            file += s;
        return file + scan();
    };
    // The GPS record starts at 0x80 and its latitude at 0x90, so this cut leaves the references in
    // the first segment and the coordinates in the second. Both reading and blanking have to work
    // across the two segments.
    const bytes whole = file_of(flir_segments(flir_block(), 0x90, {0, 1}));
    const auto facts = privacy::check_bytes(whole).value_or(privacy::fact_list{});
    std::set<std::string> found;
    for (const auto &f : facts) {
        found.insert(f.where);
        if (f.where == "flir.gps") {
            EXPECT_EQ(f.value, "59.900000, 10.750000");
        }
        if (f.where == "flir.camera_serial_number") {
            // The record is joined in memory, but the offset must lead to the serial number in the
            // file, behind the headers of both segments.
            const auto at = whole.begin() + static_cast<std::ptrdiff_t>(f.offset);
            EXPECT_EQ(std::string(at, at + 9), "470023842");
        }
    }
    EXPECT_EQ(found, (std::set<std::string>{"flir.gps", "flir.camera_model", "flir.camera_serial_number"}));

    const bytes gps_copy = strip(whole, EXIF_STRIP_GPS).bytes;
    // The position is overwritten inside its record and the sizes in the FFF directory stay true,
    // so the camera record behind it can still be read.
    EXPECT_EQ(gps_copy.size(), whole.size()) << "blanked in place";
    EXPECT_EQ(left_for(gps_copy, EXIF_STRIP_GPS), std::set<std::string>{});
    EXPECT_TRUE(found_in(gps_copy).count("flir.camera_serial_number")) << "the rest stays under gps";
    // Not just the two numbers but the texts of the GPS record must go, the datum among them.
    EXPECT_FALSE(contains(gps_copy, "WGS-84"));
    EXPECT_FALSE(contains(strip(whole, EXIF_STRIP_GPS_AND_DEVICE).bytes, "FLIR"));

    // A record that lacks a chunk is a maker's segment not read: named, kept
    // under gps, gone under gps-device.
    const bytes cut = file_of(flir_segments(flir_block(), 0x90, {1}));
    // Chunk 0 with the FFF header is missing, so nothing inside can be named and the finding is
    // the segment's kind alone, though the serial number is still there as bytes.
    EXPECT_EQ(found_in(cut), std::set<std::string>{"flir"});
    EXPECT_EQ(strip(cut, EXIF_STRIP_GPS).bytes, cut);
    EXPECT_EQ(left_for(cut, EXIF_STRIP_GPS), std::set<std::string>{}) << "what gps keeps, it does not remove";
    EXPECT_FALSE(contains(strip(cut, EXIF_STRIP_GPS_AND_DEVICE).bytes, "FLIR"));

    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: the copies were judged by the check alone";
    const temp_dir dir;
    const auto names = [&](const bytes &file) {
        std::set<std::string> out;
        for (const exiftool_tag &t : exiftool_tags(dir, file)) {
            if (t.group == "FLIR")
                out.insert(t.name);
        }
        return out;
    };
    const auto before = names(whole);
    // Both tags must be readable before the pass: the latitude, so that its absence later means
    // something, and the serial number, which is expected to stay.
    EXPECT_TRUE(before.count("GPSLatitude") && before.count("CameraSerialNumber"))
        << "exiftool reads the record";
    const auto after = names(gps_copy);
    for (const char *gone : {"GPSLatitude", "GPSLongitude", "GPSLatitudeRef", "GPSMapDatum", "GPSVersionID"})
        EXPECT_FALSE(after.count(gone)) << gone;
    // That this tag is still read shows that the other names are missing because they were
    // blanked, not because the whole record became unreadable.
    EXPECT_TRUE(after.count("CameraSerialNumber"));
}

bytes le16(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

bytes le32(std::uint32_t v)
{
    return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// A camera's APP0 heap, little-endian: its make and model, and a heap
// within it that holds the owner's name.
bytes ciff_app0()
{
    // A heap puts its data first and its directory after it, and its last four bytes give the
    // offset of that directory. Here the make and model take 6 + 20 = 26 bytes, each with its
    // closing zero.
    const bytes make_model = text("Canon") + bytes{0} + text("Canon PowerShot S30") + bytes{0};
    bytes owner = text("Kari Nordmann");
    owner.resize(32, 0);
    const auto size = [](const bytes &b) { return static_cast<std::uint32_t>(b.size()); };
    // The inner heap is the 32-byte owner field, a directory of one entry (tag, size 32, offset
    // 0), and the directory's offset, 32. That makes 48 bytes in all.
    const bytes inner = owner + le16(1) + le16(0x0810) + le32(32) + le32(0) + le32(32);
    // The outer directory has two entries: the make and model at 0 with 26 bytes, and the inner
    // heap at 26 with 48. Offsets count from the start of the heap that holds them. The last
    // number is 26 + 48 = 74, where this directory starts.
    const bytes heap = make_model + inner + le16(2) + le16(0x080A) + le32(size(make_model)) + le32(0) +
                       le16(0x300A) + le32(size(inner)) + le32(size(make_model)) +
                       le32(size(make_model) + size(inner));
    // The number 14 is the length of what stands before the heap: two letters, the number itself
    // and eight letters.
    return segment(0xE0, text("II") + le32(14) + text("HEAPJPGM") + heap);
}

TEST(PrivacyVendor, ACamerasHeapInApp0IsReadAndGoesUnderGpsDevice)
{
    const bytes file = jpeg({app0_jfif(), ciff_app0(), scan()});
    const auto facts = privacy::check_bytes(file).value_or(privacy::fact_list{});
    std::map<std::string, std::string> found;
    for (const auto &f : facts)
        found[f.where] = f.value;
    // The zero between make and model is shown as a space, and the padding of the owner field is
    // not part of the value.
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"ciff.make_model", "Canon Canon PowerShot S30"},
                                                         {"ciff.owner_name", "Kari Nordmann"}}));
    EXPECT_EQ(strip(file, EXIF_STRIP_GPS).bytes, file);
    // The segment is not blanked but taken out, in both modes, so the copy is the file built
    // without it.
    for (const int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS_AND_DEVICE}) {
        const bytes copy = strip(file, mode).bytes;
        EXPECT_EQ(copy, jpeg({app0_jfif(), scan()})) << mode;
    }
    bytes broken = file;
    // This is the last byte of the APP0 segment, the high byte of the little-endian directory
    // offset. It turns 74 into a number of about two thousand million, far outside the heap, so
    // the check can name only the segment.
    broken[broken.size() - scan().size() - 1] = 0x7F; // the heap's directory offset
    EXPECT_EQ(found_in(broken), std::set<std::string>{"ciff"});

    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: the copies were judged by the check alone";
    const temp_dir dir;
    const auto owner = [&](const bytes &f) {
        const auto tags = exiftool_tags(dir, f);
        return std::any_of(tags.begin(), tags.end(),
                           [](const exiftool_tag &t) { return t.name == "OwnerName"; });
    };
    EXPECT_TRUE(owner(file)) << "exiftool reads the heap";
    EXPECT_FALSE(owner(strip(file, EXIF_STRIP_GPS_AND_DEVICE).bytes));
}

bytes box(std::string_view type, const bytes &body)
{
    // The length a box states includes its own header of 8 bytes, so an empty body gives 8.
    return be32(static_cast<std::uint32_t>(8 + body.size())) + text(type) + body;
}

// APP11 segments carrying one JUMBF box whose JSON is `json`, the box's
// body split over `parts` segments.
std::vector<bytes> jumbf_segments(std::string_view json, std::size_t parts)
{
    const bytes description = box("jumd", bytes(16, 0x11) + bytes{0x03} + text("c2pa") + bytes{0});
    const bytes whole = box("jumb", description + box("json", text(json)));
    // The 8 bytes of the outer box's header are repeated in each segment, and only the body behind
    // them is split. Whoever joins the segments must take the header once.
    const bytes header(whole.begin(), whole.begin() + 8);
    const std::size_t body = whole.size() - 8;
    std::vector<bytes> out;
    for (std::size_t i = 0; i < parts; ++i) {
        // The pieces meet without gap or overlap, as the end of one is computed like the start of
        // the next. A body of 101 bytes in two parts gives 0 to 50 and 50 to 101.
        const auto from = whole.begin() + 8 + static_cast<std::ptrdiff_t>(body * i / parts);
        const auto to = whole.begin() + 8 + static_cast<std::ptrdiff_t>(body * (i + 1) / parts);
        // The segments carry the same box number, 1, and a sequence number that starts at 1, which
        // is what lets a reader join them in order.
        out.push_back(segment(0xEB, text("JP") + be16(1) + be32(static_cast<std::uint32_t>(i + 1)) + header +
                                        bytes(from, to)));
    }
    return out;
}

TEST(PrivacyVendor, JsonInApp11IsReadByItsKeysAndItsPlacesBlankedInPlace)
{
    constexpr std::string_view json =
        R"({"dc:title": "Harbour", "exif:GPSLatitude": "59,54.6N", "location": {"city": "Oslo", "n": [1, 2]},)"
        R"( "exif:Make": "Velmora", "depth": 3.5})";
    // With two parts the JSON is split over two segments, so finding and blanking have to go
    // through the joined text and still land at the right bytes of the file.
    for (const std::size_t parts : {1u, 2u}) {
        SCOPED_TRACE(parts);
        const auto segments = jumbf_segments(json, parts);
        bytes file = SOI + app0_jfif();
        for (const bytes &s : segments)
            file += s;
        file += scan();
        const auto facts = privacy::check_bytes(file).value_or(privacy::fact_list{});
        std::map<std::string, std::string> found;
        for (const auto &f : facts) {
            found[f.where] = f.value;
            // The offset leads to a quotation mark of the JSON as it stands in the file, whichever
            // segment it is in.
            EXPECT_EQ(file.at(f.offset), '"') << f.where;
        }
        // The location is an object, so it is one finding with an empty value, and the city within
        // is not reported again. The title and the depth are no facts, and neither is the array.
        EXPECT_EQ(found, (std::map<std::string, std::string>{{"jumbf.json.exif:GPSLatitude", "59,54.6N"},
                                                             {"jumbf.json.location", ""},
                                                             {"jumbf.json.exif:Make", "Velmora"}}));
        const bytes copy = strip(file, EXIF_STRIP_GPS).bytes;
        // The text keeps its length, so the lengths of the boxes and of the segments stay true
        // without being rewritten.
        EXPECT_EQ(copy.size(), file.size());
        EXPECT_FALSE(contains(copy, "59,54.6N"));
        EXPECT_FALSE(contains(copy, "Oslo"));
        EXPECT_TRUE(contains(copy, "Velmora")) << "devices stay under gps";
        EXPECT_TRUE(contains(copy, "Harbour"));
        // An unparsable text would give "jumbf.json" instead, so this single finding also shows
        // that the blanked members left valid JSON behind.
        EXPECT_EQ(found_in(copy), std::set<std::string>{"jumbf.json.exif:Make"}) << "the JSON still parses";
        EXPECT_FALSE(contains(strip(file, EXIF_STRIP_GPS_AND_DEVICE).bytes, "Velmora"));
        if (!exiftool_installed())
            continue;
        const temp_dir dir;
        std::set<std::string> names;
        for (const exiftool_tag &t : exiftool_tags(dir, copy)) {
            if (t.group == "JSON")
                names.insert(t.name);
        }
        // Two members that stay must still be read, or the missing places below could simply mean
        // that exiftool had given up on the JSON.
        EXPECT_TRUE(names.count("Dctitle") && names.count("ExifMake")) << "exiftool still reads the JSON";
        for (const std::string &name : names)
            EXPECT_TRUE(name.find("GPS") == std::string::npos && name.find("Location") == std::string::npos)
                << name;
    }
    // JSON that does not parse is unverified.
    bytes broken = SOI + app0_jfif() + jumbf_segments(R"({"exif:GPSLatitude": )", 1).front() + scan();
    // The text ends after the colon. Although the key alone would name a position, no member is
    // reported, just the JSON as a whole.
    EXPECT_EQ(found_in(broken), std::set<std::string>{"jumbf.json"});
}

TEST(PrivacyAll, KeepsWhatDecidesTheLookAndAnOrientationOnlyExif)
{
    // The colour profile and the Adobe segment affect how the pixels are turned into colours, so
    // mode all must leave them as they are.
    const bytes icc = segment(0xE2, text("ICC_PROFILE") + bytes{0, 1, 1} + bytes(20, 0x33));
    const bytes adobe = segment(0xEE, text("Adobe") + bytes{0, 100, 0, 0, 0, 0, 1});
    const bytes rest = {};
    // The photo holds one segment of each kind that mode all has to judge, and the orientation is
    // a parameter because it alone decides whether an EXIF block survives.
    const auto file = [&](std::uint16_t orientation) {
        return jpeg({app0_jfif(), exif_app1(camera_tiff(order::big, orientation)), icc, adobe,
                     segment(0xFE, text("a comment")), xmp_app1(xmp_packet("", "")),
                     photoshop_app13({photoshop_resource(0x0404, iptc_dataset(2, 90, "Oslo"))}),
                     segment(0xE6, text("Vendor") + bytes{0, 1}), scan()});
    };
    // A complete block of 26 bytes in big-endian order: the header, one entry with tag 0x0112,
    // type 3 and count 1, the value 6 in the first half of its field, and a zero link. The
    // camera's directories, texts and pointers have no part in it.
    const bytes minimal_exif = segment(
        0xE1, text("Exif") + bytes{0, 0} + text("MM") +
                  bytes{0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0});
    // The small block takes the place of the old one, after the APP0 segment. With the orientation
    // dropped on request there is no EXIF at all, and none either for orientation 1, which asks
    // for no rotation.
    EXPECT_EQ(strip(file(6), EXIF_STRIP_ALL).bytes, jpeg({app0_jfif(), minimal_exif, icc, adobe, scan()}));
    EXPECT_EQ(strip(file(6), EXIF_STRIP_ALL, true).bytes, jpeg({app0_jfif(), icc, adobe, scan()}));
    EXPECT_EQ(strip(file(1), EXIF_STRIP_ALL).bytes, jpeg({app0_jfif(), icc, adobe, scan()}));
    // The block that the pass writes may not be a finding itself, or a second run would find
    // something to remove in its own copy.
    EXPECT_EQ(found_in(strip(file(6), EXIF_STRIP_ALL).bytes), std::set<std::string>{});
    // Under gps-device the maker's own segment goes too; under gps it stays.
    EXPECT_TRUE(found_in(file(6)).count("jpeg.app6"));
    EXPECT_TRUE(found_in(strip(file(6), EXIF_STRIP_GPS).bytes).count("jpeg.app6"));
    EXPECT_EQ(left_for(strip(file(6), EXIF_STRIP_GPS_AND_DEVICE).bytes, EXIF_STRIP_GPS_AND_DEVICE),
              std::set<std::string>{});
}

TEST(PrivacyMpf, EmbeddedImagesAreTreatedAsTheMainOneAndTheIndexStaysValid)
{
    // The second image has a make and a position of its own. A pass over the segments of the main
    // image alone would leave both, as they stand after its end.
    const tiff t(order::big);
    const bytes second_tiff = t.build({{t.ascii(0x010F, "SecondMake"), t.pointer(0x8825, 1)},
                                       {t.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}});
    const bytes second = jpeg({exif_app1(second_tiff), scan()});
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"51,30.5N\"", "");
    const bytes file =
        mpf_file({app0_jfif(), exif_app1(camera_tiff(order::little)), xmp_app1(packet), scan()}, second);
    // Findings in a later image carry its number in front, and the rest of the name is as it would
    // be for a photo by itself.
    EXPECT_TRUE(found_in(file).count("mpf.image2.exif.gps"));
    EXPECT_TRUE(found_in(file).count("mpf.image2.exif.make"));
    for (const int mode : MODES) {
        SCOPED_TRACE(mode);
        const auto copy = strip(file, mode);
        EXPECT_EQ(left_for(copy.bytes, mode), std::set<std::string>{});
        // Each mode shortens the main image, gps by taking the property out of its XMP packet. The
        // second image therefore moves, and the index would be wrong if it were copied as it was.
        EXPECT_LT(copy.bytes.size(), file.size());
        const auto index = privacy::read_mpf_index(copy.bytes, 2);
        ASSERT_TRUE(index.has_value());
        ASSERT_EQ(index->images.size(), 2u);
        const auto &embedded = index->images[1];
        ASSERT_LT(embedded.start + 1, copy.bytes.size());
        // The index read from the copy must lead to a start-of-image marker, and the image must
        // end where the copy ends. Had the old offset been kept, it would point into the second
        // image or past it.
        EXPECT_EQ(copy.bytes[embedded.start], 0xFF);
        EXPECT_EQ(copy.bytes[embedded.start + 1], 0xD8);
        EXPECT_EQ(embedded.start + embedded.size, copy.bytes.size());
        // The main image starts at 0 and the second follows at once, so its size and the second's
        // start are one number.
        EXPECT_EQ(index->images[0].size, embedded.start) << "the first entry gives the main image's new size";
    }
}

bytes deflated(const bytes &data)
{
    // `compressBound` gives the largest size the result can have. `compress2` then puts the real
    // size into the same variable, and the buffer is cut down to it, as stray zeros after the
    // stream would become part of the chunk.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// A block as ImageMagick keeps it in a PNG text: its name, its length, hex.
bytes raw_profile(std::string_view name, const bytes &block)
{
    std::string hex_text = "\n" + std::string(name) + "\n" + std::to_string(block.size()) + "\n";
    static const char digits[] = "0123456789abcdef";
    // Each byte gives two digits, and a line breaks after every 36 bytes, so after 72 digits. A
    // reader has to skip these breaks, and the stated length counts bytes, not digits.
    for (std::size_t i = 0; i < block.size(); ++i) {
        hex_text += digits[block[i] >> 4];
        hex_text += digits[block[i] & 0xF];
        if (i % 36 == 35)
            hex_text += '\n';
    }
    return text(hex_text + "\n");
}

bytes with_ihdr(const bytes &chunk)
{
    const bytes ihdr = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}; // 1x1 grey
    // The chunk under test stands before the image data. The data itself is two bytes: a row's
    // filter byte and one grey sample, which is all that a 1x1 image needs.
    return png({png_chunk("IHDR", ihdr), chunk, png_chunk("IDAT", deflated({0, 0})), png_chunk("IEND", {})});
}

struct png_case {
    const char *name;
    bytes file;
    std::set<std::string> found;
    const char *exiftool_reads; // a tag exiftool finds in the file, or ""
};

TEST(PrivacyPng, TextChunksAreReadCompressedOrNotAndFoundByMeaning)
{
    const tiff t(order::little);
    const bytes gps_tiff = t.build({{t.pointer(0x8825, 1)}, {t.rationals(2, {{59, 1}, {54, 1}, {0, 1}})}});
    const std::string gps_xmp =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"59,54.6N\"", "");
    const bytes nul = {0};
    // After the keyword come its closing zero, the flag for compressed text, the method 0, and two
    // more zeros that end an empty language and an empty translated keyword.
    const bytes itxt_head = text("XML:com.adobe.xmp") + bytes{0, 1, 0, 0, 0};
    // The whole stream. The case of a stream cut short takes its first 20 bytes, which start
    // correctly and end too early.
    const bytes cut_xmp = deflated(text(gps_xmp));
    // A name is built from the chunk type and what was read inside it. An IPTC profile holds
    // Photoshop resources, hence "png.tEXt.iptc.iptc.city", and a plain text chunk is judged by
    // its keyword. Where a stream does not inflate, the chunk type alone is reported, even under a
    // harmless keyword.
    const png_case cases[] = {
        {"eXIf", with_ihdr(png_chunk("eXIf", gps_tiff)), {"png.eXIf.gps"}, "GPSLatitude"},
        {"plain comment", with_ihdr(png_chunk("tEXt", text("Comment") + nul + text("hello"))), {}, "Comment"},
        {"compressed comment", with_ihdr(png_chunk("zTXt", text("Comment") + bytes{0, 0} + deflated(text("hello")))),
         {},
         "Comment"},
        {"a place by its keyword", with_ihdr(png_chunk("tEXt", text("Location") + nul + text("Oslo"))),
         {"png.tEXt.Location"},
         "Location"},
        {"the device that made it", with_ihdr(png_chunk("tEXt", text("Source") + nul + text("VX-100"))),
         {"png.tEXt.Source"},
         "Source"},
        {"compressed XMP", with_ihdr(png_chunk("iTXt", itxt_head + deflated(text(gps_xmp)))),
         {"png.iTXt.xmp:exif:GPSLatitude"},
         "GPSLatitude"},
        {"EXIF as a compressed raw profile",
         with_ihdr(png_chunk("zTXt", text("Raw profile type exif") + bytes{0, 0} +
                                         deflated(raw_profile("exif", text("Exif") + bytes{0, 0} + gps_tiff)))),
         {"png.zTXt.exif.gps"},
         "GPSLatitude"},
        {"IPTC as a raw profile",
         with_ihdr(png_chunk("tEXt", text("Raw profile type iptc") + nul +
                                         raw_profile("iptc", photoshop_resource(0x0404, iptc_dataset(2, 90, "Oslo"))))),
         {"png.tEXt.iptc.iptc.city"},
         "City"},
        {"a stream that does not inflate",
         with_ihdr(png_chunk("zTXt", text("Comment") + bytes{0, 0} + bytes{0x78, 0x9C, 0xFF, 0xFF})),
         {"png.zTXt"},
         ""},
        {"a stream cut short",
         with_ihdr(png_chunk("zTXt", text("Comment") + bytes{0, 0} + bytes(cut_xmp.begin(), cut_xmp.begin() + 20))),
         {"png.zTXt"},
         ""},
        {"a chunk that runs past the file",
         [&] {
             bytes file = with_ihdr(png_chunk("tEXt", text("Comment") + nul + text("hello")));
             // The closing IEND chunk is 12 bytes long, so taking 14 removes it and two bytes of
             // the checksum of IDAT. IDAT then states more than the file holds.
             file.resize(file.size() - 14);
             return file;
         }(),
         {"png.chunk"},
         ""},
    };
    const temp_dir dir;
    for (const png_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found_in(c.file), c.found);
        if (!exiftool_installed() || *c.exiftool_reads == '\0')
            continue;
        const auto tags = exiftool_tags(dir, c.file);
        // Shows that the files are built as real readers expect, so that a finding of the check is
        // not owed to a shape that this test alone produces.
        EXPECT_TRUE(std::any_of(tags.begin(), tags.end(),
                                [&](const exiftool_tag &tag) { return tag.name == c.exiftool_reads; }))
            << "exiftool reads no " << c.exiftool_reads;
    }
}

// Readers skip stray bytes between segments and read the segments behind
// them; so must the check and the copy.
TEST(PrivacyJpeg, SegmentsBehindStrayBytesAreReadAndScrubbed)
{
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"59,54.6N\"", "");
    // The two bytes stand where the next marker should be. A reader that stopped there would miss
    // the latitude behind them, and the copy would carry it on unseen.
    const bytes file = SOI + app0_jfif() + bytes{0xBE, 0x9C} + xmp_app1(packet) + scan();
    EXPECT_EQ(found_in(file), std::set<std::string>{"xmp:exif:GPSLatitude"});
    const temp_dir dir;
    for (const int mode : MODES) {
        SCOPED_TRACE(mode);
        const auto copy = strip(file, mode);
        EXPECT_EQ(left_for(copy.bytes, mode), std::set<std::string>{});
        EXPECT_FALSE(contains(copy.bytes, "59,54.6N"));
        if (!exiftool_installed())
            continue;
        for (const exiftool_tag &t : exiftool_tags(dir, copy.bytes))
            EXPECT_EQ(t.name.find("GPS"), std::string::npos) << t.group << ":" << t.name;
    }
}

TEST(PrivacyJpeg, ASegmentRunningPastTheFileOrTheFirstScanHeaderIsUnreadable)
{
    // A proper scan header for one component: 6 bytes, so a stated length of 8. The third case
    // below states 12 instead.
    const bytes sos = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
    // The first two segments state a length of 0x1000, 4096 bytes, with a few bytes there. The
    // third states 12, so its 10 bytes of content take in the end-of-image marker FF D9 that
    // stands four bytes before their end.
    const struct {
        const char *name;
        bytes file;
    } cases[] = {
        {"a segment before the scan", SOI + bytes{0xFF, 0xE1, 0x10, 0x00, 'E', 'x'}},
        {"the first scan header", SOI + app0_jfif() + bytes{0xFF, 0xDA, 0x10, 0x00, 1, 1, 0, 0}},
        {"the first scan header over the image's end",
         SOI + app0_jfif() + segment_with_length(0xDA, 12, bytes{1, 1, 0, 0, 0x3F, 0, 0xFF, 0xD9, 0, 0}) +
             bytes(4, 0x11) + EOI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The check gives no list at all here. An empty one would read as a file without facts.
        EXPECT_FALSE(privacy::check_bytes(c.file).has_value());
        // The pass is called directly, since `strip` would record a failure for a file that cannot
        // be read.
        for (const int mode : MODES)
            EXPECT_FALSE(privacy::privacy_pass_jpeg(c.file, {mode, false}).readable) << mode;
    }
    // Behind the scan readers look for markers inside a segment cut off by
    // the end: the check cannot call it clean, and the copy ends before it.
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"59,54.6N\"", "");
    // A scan begins but no end-of-image marker follows, so whatever comes after the two data bytes
    // is still looked at for markers.
    const bytes image = SOI + app0_jfif() + sos + bytes{0x11, 0x22};
    // The first FF is a fill byte and FF 61 the marker. Its length of 0x4000 is 16384, far more
    // than is left, so the segment runs past the end and takes the XMP packet in.
    const bytes file = image + bytes{0xFF, 0xFF, 0x61, 0x40, 0x00} + xmp_app1(packet);
    EXPECT_EQ(found_in(file), std::set<std::string>{"jpeg.cut_segment"});
    for (const int mode : MODES) {
        SCOPED_TRACE(mode);
        // The copy stops right after the scan data in all three modes. Keeping the cut segment
        // under gps would carry the latitude along, where a reader that looks for markers would
        // find it.
        EXPECT_EQ(strip(file, mode).bytes, image) << "fill bytes go with the segment they precede";
    }
}

} // namespace

namespace {

TEST(PrivacyMpf, AnIndexThatCannotBeReadTakesTheOtherImagesAway)
{
    const tiff t(order::big);
    const bytes second = jpeg({exif_app1(t.build({{t.ascii(0x010F, "SecondMake")}})), scan()});
    bytes file = mpf_file({app0_jfif(), scan()}, second);
    // The index segment comes first: 2 bytes of start marker, 4 of marker and length and 4 of the
    // MPF name, so index 10 is the first letter of its byte order.
    file[2 + 4 + 4] = 'X'; // the MPF block's byte-order mark
    // Nor can the bytes after the main image be told from a trailer.
    EXPECT_EQ(found_in(file), (std::set<std::string>{"mpf", "trailer"}));
    for (const int mode : MODES) {
        const auto copy = strip(file, mode);
        // With no index to trust, the second image is just bytes after the first. It goes along
        // with the index in each mode, its make included, and one note says so.
        EXPECT_EQ(copy.bytes, jpeg({app0_jfif(), scan()}));
        EXPECT_EQ(copy.notes.size(), 1u);
    }
}

// The copy that `write_private_copy` writes into a fresh memory file.
bytes private_copy(const std::string &path, int mode, const privacy::strip_extras &extras)
{
    // Goes through the path that real files take: opening, recognising the container, then writing
    // to a descriptor. `strip` stays in memory and handles JPEG alone, so PNG tests come here, and
    // others compare the two.
    auto file = velmora::byte_reader::open(path.c_str());
    velmora::container kind{};
    EXPECT_TRUE(file && velmora::recognise_container(*file, kind));
    // A memory file needs no name or clean-up on disk, and the close-on-exec flag keeps it from
    // the tools that these tests start.
    const velmora::file_descriptor out{::memfd_create("copy", MFD_CLOEXEC)};
    std::vector<std::string> notes;
    EXPECT_TRUE(privacy::write_private_copy(*file, kind, mode, extras, out.get(), notes));
    // Seeking to the end gives the length of what was written. `pread` then starts at 0 whatever
    // the position is, so the file need not be rewound.
    bytes written(static_cast<std::size_t>(::lseek(out.get(), 0, SEEK_END)));
    EXPECT_EQ(::pread(out.get(), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    return written;
}

// The first of the two extras asks for the library's own output instead of the stricter privacy
// copy, and `strip_file` provides the reference. It runs over the whole data directory, so a JPEG
// or PNG added there is covered without a change here.
TEST(PrivacyExact, GivesWhatTheLibraryWritesByteForByte)
{
    const temp_dir dir;
    for (const auto &entry : std::filesystem::directory_iterator(VELMORA_TEST_DATA_DIR)) {
        if (entry.path().extension() != ".jpg" && entry.path().extension() != ".png")
            continue;
        for (const int mode : MODES) {
            SCOPED_TRACE(entry.path().string() + " mode " + std::to_string(mode));
            const std::string library = dir.file("library");
            ASSERT_EQ(velmora::strip_file(entry.path().c_str(), library.c_str(), mode), 0);
            EXPECT_EQ(private_copy(entry.path(), mode, {true, false}), read_all(library));
        }
    }
}

} // namespace

namespace {

// A scan of `n` entropy-coded bytes and its EOI.
bytes long_scan(std::size_t n)
{
    // The byte 0x11 is never FF, so the filler cannot be taken for a marker, and the scan ends at
    // the FF D9 behind it.
    return segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes(n, 0x11) + bytes{0xFF, 0xD9};
}

// The content of the in-memory copy is covered by the other tests, so equality is enough here. The
// sizes matter: small files would fit into the reader at once and would not show an error where
// two reads meet.
TEST(PrivacyStream, TheCopyReadPieceByPieceIsTheCopyMadeInMemory)
{
    const tiff t(order::big);
    // An orientation of 6 is included so that dropping it makes a difference under mode all.
    const bytes gps_exif =
        exif_app1(t.build({{t.ascii(0x010F, "Nikon"), t.short_entry(0x0112, 6), t.pointer(0x8825, 1)},
                           {t.rationals(0x0002, {{48, 1}, {51, 1}, {24, 1}})}}));
    // Segments of nearly the largest length, so that the segments before the
    // scan span more than the reader's window.
    const bytes vendor = segment(0xE6, text("Vendor") + bytes(60000, 0x44));
    const bytes comment = segment(0xFE, bytes(60000, 'c'));
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"51,30.5N\"", "");
    const bytes second = jpeg({gps_exif, vendor, long_scan(90000)});
    // The first file has over 180000 bytes of segments before its scan. The second needs an
    // embedded image read from far into the file, with its index entry set right. The third ends
    // in 100000 unknown bytes, which gps copies and the other modes leave out.
    const struct {
        const char *name;
        bytes file;
    } cases[] = {
        {"segments past the window",
         jpeg({app0_jfif(), vendor, gps_exif, comment, vendor, xmp_app1(packet), long_scan(200000)})},
        {"embedded image after a long scan",
         mpf_file({app0_jfif(), gps_exif, vendor, xmp_app1(packet), long_scan(150000)}, second)},
        {"trailer after the image", jpeg({app0_jfif(), gps_exif, long_scan(100000)}) + bytes(100000, 0x55)},
    };
    const temp_dir dir;
    for (const auto &c : cases) {
        const std::string path = dir.write("photo.jpg", c.file);
        for (const int mode : MODES) {
            for (const bool drop : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode) + (drop ? " drop" : ""));
                EXPECT_EQ(private_copy(path, mode, {false, drop}), strip(c.file, mode, drop).bytes);
            }
        }
    }
}

} // namespace

namespace {

bool program_installed(const std::string &name)
{
    return command_output("command -v " + name + " >/dev/null 2>&1").second;
}

// A real photo: a gradient that cjpeg encodes progressively, so that it has
// several scans with tables between them.
bytes encoded_photo(const temp_dir &dir, int seed)
{
    // Width, height and the three bytes per pixel must match the header, or cjpeg would refuse the
    // picture. The cast wraps the blue value: for seed 3 the last pixel gives 648, stored as 136.
    // Different seeds give different pictures, which tells the two images of one file apart.
    constexpr int width = 32, height = 24;
    bytes ppm = text("P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n");
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ppm += bytes{static_cast<std::uint8_t>(x * 8 + seed), static_cast<std::uint8_t>(y * 10),
                         static_cast<std::uint8_t>((x + y) * 4 * seed)};
    const std::string in = dir.write("gradient.ppm", ppm);
    const std::string out = dir.file("gradient.jpg");
    EXPECT_TRUE(command_output("cjpeg -progressive -quality 90 '" + in + "' > '" + out + "'").second);
    return read_all(out);
}

// The decoded pixels of a JPEG, as djpeg writes them.
std::string pixels(const temp_dir &dir, const bytes &jpeg_file)
{
    const std::string path = dir.write("decode.jpg", jpeg_file);
    const auto [out, ok] = command_output("djpeg -pnm '" + path + "' 2>/dev/null");
    EXPECT_TRUE(ok && !out.empty());
    return out;
}

// A photo in three pieces: SOI and JFIF APP0; the tables and the first scan
// up to the marker after its data; the later tables and scans with the EOI.
struct photo_pieces {
    bytes jfif, first, later;
};

// Cuts at byte positions and decodes nothing, so the three pieces joined give the photo again. The
// first segment is taken for the JFIF one, which is what cjpeg writes.
photo_pieces split_photo(const bytes &photo)
{
    std::size_t at = 2;
    std::size_t jfif_end = 0;
    while (at + 4 <= photo.size() && photo[at + 1] != 0xDA) {
        // A length counts its own two bytes but not the marker, so the next segment is 2 plus the
        // length further on. Set once, `jfif_end` keeps the end of the first segment while `at`
        // moves on to the scan.
        at += 2 + (std::size_t{photo[at + 2]} << 8 | photo[at + 3]);
        if (jfif_end == 0)
            jfif_end = at;
    }
    at += 2 + (std::size_t{photo[at + 2]} << 8 | photo[at + 3]);
    // Within scan data FF 00 stands for a plain FF byte, and FF D0 to FF D7 are restart markers
    // that belong to the scan. Any other byte after FF starts the next segment, and there the
    // first piece of the scan ends.
    while (at + 1 < photo.size() &&
           !(photo[at] == 0xFF && photo[at + 1] != 0 && (photo[at + 1] < 0xD0 || photo[at + 1] > 0xD7)))
        ++at;
    const auto cut = [&](std::size_t from, std::size_t to) {
        return bytes(photo.begin() + static_cast<std::ptrdiff_t>(from),
                     photo.begin() + static_cast<std::ptrdiff_t>(to));
    };
    return {cut(0, jfif_end), cut(jfif_end, at), cut(at, photo.size())};
}

// The groups whose tags a copy under mode all may show: the file's own
// facts, what draws the picture, the index of its images.
bool drawing_group(const std::string &group)
{
    return group == "ExifTool" || group == "System" || group == "File" || group == "JFIF" ||
           group == "Adobe" || group == "Composite" || group == "MPF0" || group.starts_with("MPImage") ||
           group.starts_with("ICC");
}

TEST(PrivacyAll, KeepsOnlyWhatDrawsThePictureThroughEveryScanAndImage)
{
    if (!program_installed("cjpeg") || !program_installed("djpeg"))
        GTEST_SKIP() << "cjpeg or djpeg is not installed (Debian: libjpeg-turbo-progs)";
    const temp_dir dir;
    const bytes photo = encoded_photo(dir, 1);
    const photo_pieces p = split_photo(photo);
    ASSERT_FALSE(p.later.empty()) << "the photo has a second scan";
    const bytes second_photo = encoded_photo(dir, 3);
    const photo_pieces q = split_photo(second_photo);
    // The start marker is taken off because `mpf_file` writes its own before the pieces that it is
    // given.
    const bytes body(photo.begin() + 2, photo.end()); // the photo after its SOI
    const bytes second_body(second_photo.begin() + 2, second_photo.end());
    const bytes other_app0 = segment(0xE0, text("AVI1") + bytes{1, 0, 0, 0, 0, 0, 0, 0});
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"51,30.5N\"", "");
    const bytes between_scans = segment(0xFE, text("shot at the harbour")) + xmp_app1(packet);
    const bytes trailer = gps_jpeg() + text("trailing words");
    const bytes second_with_exif = q.jfif + exif_app1(camera_tiff(order::big)) + q.first + q.later;
    // Each `clean` is put together from the pieces, not taken from the pass, so the comparison
    // also shows that tables, later scans and end markers were left as they were.
    const struct {
        const char *name;
        bytes file;
        bytes clean; // the copy: the file without what it must lose
    } cases[] = {
        {"an APP0 that is neither JFIF nor JFXX", p.jfif + other_app0 + p.first + p.later, photo},
        {"a comment and XMP between two scans", p.jfif + p.first + between_scans + p.later, photo},
        {"a trailer after the EOI", photo + trailer, photo},
        {"bytes between the images of an index and after the last",
         mpf_file({body, text("between")}, second_with_exif + trailer), mpf_file({body}, second_photo)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes copy = strip(c.file, EXIF_STRIP_ALL).bytes;
        EXPECT_EQ(copy, c.clean) << difference(copy, c.clean);
        // The file as given is decoded as well, so the pixels must survive the pass even if the
        // expected bytes were put together wrongly.
        EXPECT_EQ(pixels(dir, copy), pixels(dir, c.file));
        // Of these files the last one alone has an index. Its second image is cut out by the start
        // and size in the copy's index and decoded by itself, which tests the new numbers as well
        // as the bytes.
        if (const auto index = privacy::read_mpf_index(copy, 2); index && index->images.size() == 2) {
            const auto &image = index->images[1];
            ASSERT_LE(image.start + image.size, copy.size());
            const bytes embedded(copy.begin() + static_cast<std::ptrdiff_t>(image.start),
                                 copy.begin() + static_cast<std::ptrdiff_t>(image.start + image.size));
            EXPECT_EQ(pixels(dir, embedded), pixels(dir, second_photo))
                << "the second image is drawn the same";
        }
        if (!exiftool_installed())
            continue;
        for (const exiftool_tag &t : exiftool_tags(dir, copy)) {
            EXPECT_TRUE(drawing_group(t.group)) << t.group << ":" << t.name << "=" << t.value;
            // A JPEG comment is listed in the File group, which is allowed because it also holds
            // the image's size, so the comment has to be refused by name.
            EXPECT_NE(t.name, "Comment") << t.value;
        }
    }
    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: the copies were judged by bytes and pixels alone";
}

} // namespace

namespace {

// Image data a decoder reads: `raw` in a zlib stream of one stored block.
bytes stored_zlib(const bytes &raw)
{
    // This is the Adler-32 checksum that ends a zlib stream: `a` sums the bytes starting from 1,
    // `b` sums the values of `a`, both modulo 65521, and `b` fills the upper half.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block gives its length in 16 bits, low byte first, followed by the complement, so
    // `raw` may hold at most 65535 bytes. The 15 bytes used below give 0F 00 F0 FF.
    const auto n = static_cast<std::uint16_t>(raw.size());
    return bytes{0x78,
                 0x01,
                 0x01,
                 static_cast<std::uint8_t>(n),
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(~n),
                 static_cast<std::uint8_t>(~n >> 8)} +
           raw + be32(b << 16 | a);
}

// What exiftool reads in a PNG, as group:name=value, the file's own facts aside.
std::set<std::string> exiftool_png_tags(const temp_dir &dir, const bytes &file)
{
    std::set<std::string> out;
    for (const exiftool_tag &t : exiftool_tags(dir, file))
        if (t.group != "System" && t.group != "File" && t.group != "ExifTool" && t.group != "Composite")
            out.insert(t.group + ":" + t.name + "=" + t.value);
    return out;
}

// The decoded pixels and transparency of a PNG, as pngtopam writes them.
std::string png_pixels(const temp_dir &dir, const bytes &file)
{
    const std::string path = dir.write("decode.png", file);
    const auto [out, ok] = command_output("pngtopam -alphapam '" + path + "' 2>/dev/null");
    EXPECT_TRUE(ok && !out.empty());
    return out;
}

TEST(PrivacyPngAll, KeepsTheChunksThatDrawThePictureAndAnOrientationOnlyExif)
{
    // A 4 x 3 palette image, with every chunk that changes how it is drawn.
    constexpr std::uint8_t width = 4, height = 3;
    // Each of the three rows is a filter byte and four palette indices, 15 bytes in all. The index
    // (x + y) % 4 uses all four colours, so a damaged palette or transparency shows in the pixels.
    bytes raw;
    for (std::uint8_t y = 0; y < height; ++y) {
        raw.push_back(0); // no filter
        for (std::uint8_t x = 0; x < width; ++x)
            raw.push_back(static_cast<std::uint8_t>((x + y) % 4));
    }
    const bytes ihdr = png_chunk("IHDR", be32(width) + be32(height) + bytes{8, 3, 0, 0, 0});
    // The order follows PNG's rules: gamma, chromaticities and significant bits before the
    // palette, transparency and background after it. tRNS covers three of the four colours, and
    // the last is opaque by default.
    const bytes look = png_chunk("gAMA", be32(45455)) +
                       png_chunk("cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) +
                                             be32(60000) + be32(15000) + be32(6000)) +
                       png_chunk("sBIT", {8, 8, 8}) +
                       png_chunk("PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}) +
                       png_chunk("tRNS", {255, 128, 0}) + png_chunk("bKGD", {1}) +
                       png_chunk("pHYs", be32(2835) + be32(5670) + bytes{1});
    const bytes idat = png_chunk("IDAT", stored_zlib(raw));
    const bytes iend = png_chunk("IEND", {});
    // What mode all must make of each case, apart from the bytes in `kept`. It is also what
    // exiftool's reading of a copy is measured against.
    const bytes clean = png_signature() + ihdr + look + idat + iend;

    const tiff t(order::little);
    const bytes rotated_exif =
        t.build({{t.ascii(0x010F, "Nikon"), t.short_entry(0x0112, 6), t.pointer(0x8825, 1)},
                 {t.rationals(0x0002, {{48, 1}, {51, 1}, {24, 1}})}});
    // Although the photo's EXIF is little-endian, this block is big-endian, so the copy gets a
    // fresh block with the one value 6 and not a cut-down version of the old one.
    const bytes orientation_only =
        png_chunk("eXIf", text("MM") + bytes{0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3,
                                             0, 0,    0, 1, 0, 6, 0, 0, 0,    0,    0, 0});
    // The chunk types are varied on purpose, with a private one among them, so it takes a list of
    // what to keep to pass, not a list of what to remove.
    const struct {
        const char *name;
        bytes before_data; // chunks between the drawing ones and IDAT
        bytes after_end;   // after IEND
        bytes kept;        // what of them the copy keeps
    } cases[] = {
        {"a modification time", png_chunk("tIME", {0x07, 0xE8, 5, 6, 7, 8, 9}), {}, {}},
        {"a palette histogram and a suggested palette",
         png_chunk("hIST", be16(1) + be16(2) + be16(3) + be16(4)) +
             png_chunk("sPLT", text("pal") + bytes{0, 8, 1, 2, 3, 4, 0, 5}),
         {},
         {}},
        {"an image offset", png_chunk("oFFs", be32(100) + be32(200) + bytes{0}), {}, {}},
        {"a private chunk", png_chunk("prVt", text("owner: someone")), {}, {}},
        {"text chunks", png_chunk("tEXt", text("Comment") + bytes{0} + text("hello")), {}, {}},
        {"an eXIf of a rotated photo", png_chunk("eXIf", rotated_exif), {}, orientation_only},
        {"a chunk after IEND", {}, png_chunk("prVt", text("after the end")), {}},
    };
    const temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = png_signature() + ihdr + look + c.before_data + idat + iend + c.after_end;
        const std::string path = dir.write("photo.png", file);
        const bytes copy = private_copy(path, EXIF_STRIP_ALL, {false, false});
        // The orientation block stands where the old eXIf chunk stood, between the drawing chunks
        // and the image data, as eXIf has to come before IDAT.
        const bytes expected = png_signature() + ihdr + look + c.kept + idat + iend;
        EXPECT_EQ(copy, expected) << difference(copy, expected);
        if (program_installed("pngtopam")) {
            EXPECT_EQ(png_pixels(dir, copy), png_pixels(dir, file));
        }
        if (!exiftool_installed())
            continue;
        // exiftool reads in the copy what it reads in the clean image, and
        // the Orientation alone of the eXIf chunk.
        std::set<std::string> wanted = exiftool_png_tags(dir, clean);
        // The value is a bare 6 because exiftool is asked for plain numbers. Comparing whole sets
        // means that a make or a position left in the block would fail too.
        if (!c.kept.empty())
            wanted.insert("IFD0:Orientation=6");
        EXPECT_EQ(exiftool_png_tags(dir, copy), wanted);
    }
    // Without the orientation, no eXIf at all.
    const std::string rotated = dir.write("rotated.png", png_signature() + ihdr + look +
                                                             png_chunk("eXIf", rotated_exif) + idat + iend);
    // With the orientation dropped nothing is left to put into the chunk, so it goes altogether
    // and the copy is the clean image, with no empty eXIf in its place.
    EXPECT_EQ(private_copy(rotated, EXIF_STRIP_ALL, {false, true}), clean);
    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: the copies were judged by bytes and pixels alone";
}

} // namespace

namespace {

TEST(PrivacyStream, AFileCutShortWhileItIsCopiedFailsAndWritesNothing)
{
    const tiff t(order::big);
    // The scan of 300000 bytes is what makes the photo longer than the 100000 it is cut to, while
    // the segments before it are short and stay well within the part that remains.
    const bytes photo = jpeg({app0_jfif(), exif_app1(camera_tiff(order::big, 6)),
                              segment(0xFE, text("a comment")), long_scan(300000)});
    for (const int mode : MODES) {
        SCOPED_TRACE(mode);
        const temp_dir dir;
        const std::string path = dir.write("photo.jpg", photo);
        auto file = velmora::byte_reader::open(path.c_str());
        ASSERT_TRUE(file.has_value());
        // The segments are read; the image data is gone before it is.
        ASSERT_TRUE(file->bytes(0, 4096).has_value());
        // The file is cut by its path while the reader holds it open, so the reader has learnt of
        // a size that the file no longer has. The cut must come after the opening, or this would
        // be an ordinary short file.
        ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
        const velmora::file_descriptor out{::memfd_create("copy", MFD_CLOEXEC)};
        std::vector<std::string> notes;
        const velmora::io_result result = privacy::write_private_copy(*file, velmora::container::jpeg, mode,
                                                                      {false, false}, out.get(), notes);
        EXPECT_FALSE(result);
        // A malformed file and a failed read call for different messages to the user. The photo
        // was valid when it was opened, so it must not be blamed.
        EXPECT_NE(result.what, velmora::fault::malformed) << "a read that fails is told as such";
        if (mode == EXIF_STRIP_ALL) {
            // The position of the end is the number of bytes written. Zero shows that under mode
            // all the missing image data was noticed before the first byte of the copy went out.
            EXPECT_EQ(::lseek(out.get(), 0, SEEK_END), 0) << "nothing of the copy was written";
        }
    }
}

} // namespace
