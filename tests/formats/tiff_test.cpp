// TIFF, BigTIFF and DNG-like files through the engine's C interface, judged
// by exiftool and by libtiff and netpbm (tiffsplit, tifftopnm); fixtures are
// made here with pnmtotiff and tiffcp, their metadata written by exiftool,
// and hostile shapes built byte by byte.
#include "support.h"

#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace formats_test;

namespace {

bool tiff_tools()
{
    return installed({"pnmtotiff", "tiffcp", "tiffsplit", "tifftopnm", "exiftool"});
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so in a helper it would
// leave only the helper and the test would run on.
#define REQUIRE_TIFF_TOOLS()                                                                                 \
    do {                                                                                                     \
        if (!tiff_tools())                                                                                   \
            GTEST_SKIP() << "needs netpbm, libtiff-tools and exiftool: scripts/install-deps.sh --tests";     \
    } while (0)

// Puts position and device into EXIF, IPTC and XMP at once, so removing them from one place is not
// enough. The text goes to the shell unquoted, so no value may hold a space or a quote.
const std::string CAMERA_TAGS =
    "-GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E "
    "-Make=Velmora -Model=TestCam -Software=Tool -SerialNumber=SN4242 "
    "-OwnerName=Someone -HostComputer=Desk -Artist=Someone -ImageDescription=Tower "
    "-IPTC:City=Paris -IPTC:Country-PrimaryLocationName=France "
    "-XMP-exif:GPSLongitude=2.2945E -XMP-photoshop:City=Paris -XMP-tiff:Make=Velmora "
    "-XMP-aux:SerialNumber=SN4242 -XMP-dc:Title=Tower";

// Runs `command` with {in} and {out} replaced by paths in the scratch
// folder, and returns the file at {out}.
bytes made(const scratch &s, std::string command, const bytes &in, const std::string &name)
{
    // Both file names come from `name`, so a second call with the same name in one scratch folder
    // overwrites the first one's files.
    const fs::path from = s.put(name + ".in", in);
    const fs::path to = s.dir / (name + ".tif");
    for (const auto &[key, path] : {std::pair{"{in}", from}, std::pair{"{out}", to}}) {
        // Replaces each occurrence, since a command may name {out} more than once. The search
        // starts again from the front every time, so a path must not contain the key itself.
        for (std::size_t at; (at = command.find(key)) != std::string::npos;)
            command.replace(at, std::string_view(key).size(), quoted(path));
    }
    // The parentheses make the redirection cover the whole chain, not only its last command, so
    // the text shown on failure has every program's errors.
    const auto [text, ok] = run("(" + command + ") 2>&1");
    EXPECT_TRUE(ok) << command << "\n" << text;
    return read_file(to);
}

// Copies first because exiftool edits the file where it lies; -overwrite_original keeps it from
// leaving a backup beside it. `more` comes after the common tags and can add to them.
bytes with_camera_tags(const scratch &s, const bytes &tiff, const std::string &name,
                       const std::string &more = "")
{
    return made(s, "cp {in} {out} && exiftool -q -overwrite_original " + CAMERA_TAGS + " " + more + " {out}",
                tiff, name);
}

TEST(Tiff, GeneratedFilesComeOutCleanInPlaceInEveryModeWithTheSamePixels)
{
    REQUIRE_TIFF_TOOLS();
    scratch s;
    const bytes rgb = made(s, "pnmtotiff -truecolor {in} > {out}", pattern_image(20, 12, false, 0), "rgb");
    const bytes gray_page =
        made(s, "pnmtotiff -truecolor {in} > {out}", pattern_image(8, 8, false, 1), "page2");
    // The second page needs a path of its own, because tiffcp joins the files named on its command
    // line and `made` fills in only one input.
    const fs::path second = s.put("second.tif", gray_page);
    // The variants differ in byte order, strips or tiles, compression, page count and offset
    // width. The BigTIFF file is tagged before tiffcp converts it, the other tagged files after
    // their layout is made. "plain" has no camera tags and must scrub as well.
    const std::vector<photo> photos = {
        {"strips-little-endian", with_camera_tags(s, rgb, "le", "-Orientation#=6")},
        {"strips-big-endian", with_camera_tags(s, made(s, "tiffcp -B {in} {out}", rgb, "be"), "be-tags")},
        {"tiles-lzw-predictor",
         with_camera_tags(s, made(s, "tiffcp -c lzw:2 -t -w 16 -l 16 {in} {out}", rgb, "tiled"),
                          "tiled-tags")},
        {"bigtiff", made(s, "tiffcp -8 {in} {out}", with_camera_tags(s, rgb, "for-big"), "big")},
        {"two-pages", with_camera_tags(s, made(s, "tiffcp {in} " + quoted(second) + " {out}", rgb, "pages"),
                                       "pages-tags", "-IFD1:Software=Tool -IFD1:Make=Velmora")},
        {"plain", rgb},
    };
    const auto copies = judge(photos, tiff_pixels);
    for (const photo &p : photos) {
        for (const char *run : {"0", "1", "2", "0-drop"}) {
            const auto copy = copies.find(p.name + "/" + run);
            ASSERT_NE(copy, copies.end()) << p.name << "/" << run;
            // Metadata is overwritten and not cut out, so offsets elsewhere in the file stay true;
            // a change of length would break that.
            EXPECT_EQ(copy->second.size(), p.file.size()) << p.name << "/" << run << ": blanked in place";
        }
    }
    // Under all, the texts and dates go with the rest; the orientation stays
    // unless the caller drops it too.
    const fs::path all = s.put("all.tif", copies.at("strips-little-endian/0"));
    const fs::path dropped = s.put("dropped.tif", copies.at("strips-little-endian/0-drop"));
    const auto tags = exiftool_tags({all, dropped});
    // `at` throws when exiftool printed nothing for the file, so an unreadable copy cannot pass
    // the checks for absent tags.
    const auto ifd0 = [&](const fs::path &f, const std::string &name) {
        return std::any_of(tags.at(f.string()).begin(), tags.at(f.string()).end(),
                           [&](const tag &t) { return t.group == "EXIF:IFD0" && t.name == name; });
    };
    for (const char *name : {"Artist", "ImageDescription", "DocumentName", "ModifyDate", "Make"})
        EXPECT_FALSE(ifd0(all, name)) << name;
    // A decoder needs the first three to find and unpack the samples, so they have to stay even
    // where all metadata goes.
    for (const char *name : {"ImageWidth", "StripOffsets", "BitsPerSample", "Orientation"})
        EXPECT_TRUE(ifd0(all, name)) << name;
    EXPECT_FALSE(ifd0(dropped, "Orientation"));
}

// A little-endian TIFF block of one 1x1 grey picture and `extra` entries in
// IFD0, each a tag, a type, a count and a value field (an offset where the
// value lies outside); `link` is IFD0's link to the next directory.
struct raw_entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    // Written as one little-endian 32-bit number. A SHORT value still lands right, because its two
    // bytes come first and zeros follow.
    std::uint32_t field;
};

void put16(bytes &b, std::uint16_t v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(bytes &b, std::uint32_t v)
{
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// Type codes of the TIFF format, as they stand in an entry.
constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;
constexpr std::uint16_t ASCII = 2;

bytes tiny_tiff(std::vector<raw_entry> extra, std::uint32_t link = 0)
{
    // What a reader needs for a picture of one pixel. The strip offset is 0 here because it
    // depends on how many entries there are.
    std::vector<raw_entry> entries = {{256, SHORT, 1, 1}, {257, SHORT, 1, 1}, {258, SHORT, 1, 8},
                                      {259, SHORT, 1, 1}, {262, SHORT, 1, 1}, {273, LONG, 1, 0},
                                      {277, SHORT, 1, 1}, {278, SHORT, 1, 1}, {279, LONG, 1, 1}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    // TIFF wants its entries in ascending order of tag. A stable sort keeps entries of the same
    // tag in the order given, so the result is the same each time.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const raw_entry &a, const raw_entry &b) { return a.tag < b.tag; });
    // Header, entry count, entries and link come before the pixel. Without extras that is 8 + 2 +
    // 12 * 9 + 4 = 122, for a file of 123 bytes.
    const auto pixel_at = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    bytes b = {'I', 'I', 42, 0};
    put32(b, 8);
    put16(b, static_cast<std::uint16_t>(entries.size()));
    for (raw_entry e : entries) {
        // Holds for an extra entry of this tag too: its field is replaced by the pixel's offset.
        if (e.tag == 273)
            e.field = pixel_at;
        put16(b, e.tag);
        put16(b, e.type);
        put32(b, e.count);
        put32(b, e.field);
    }
    put32(b, link);
    // Stands last, so a test can check the picture by comparing the final byte of the file and its
    // copy.
    b.push_back(0x5A); // the picture
    return b;
}

bytes bigtiff_header(std::uint16_t offset_size, std::uint64_t count)
{
    bytes b = {'I', 'I', 43, 0};
    put16(b, offset_size);
    put16(b, 0);
    // The first directory's offset, 16, in two halves of four bytes: the count follows right after
    // this 16-byte header.
    put32(b, 16);
    put32(b, 0);
    // Also in two halves. A count of 2^62 times 20 bytes an entry is 5 * 2^64, which is 0 in
    // 64-bit arithmetic, so a bounds check that multiplies first would let it through.
    put32(b, static_cast<std::uint32_t>(count));
    put32(b, static_cast<std::uint32_t>(count >> 32));
    return b;
}

bool removes(int mode, int kind)
{
    return mode != VELMORA_SCRUB_GPS || kind == VELMORA_FINDING_POSITION || kind == VELMORA_FINDING_PLACE;
}

TEST(Tiff, HostileShapesGetADefinedResultAndTheCopyKeepsThePicture)
{
    const std::uint32_t PAST_END = 0xFFFFFF00;
    bytes ifd0_past_end = tiny_tiff({});
    // Changes the low byte of IFD0's offset from 8 to 240, past the 123 bytes of the file.
    ifd0_past_end[4] = 0xF0;
    bytes count_past_end = tiny_tiff({});
    // Raises the entry count from 9 to 255, which would need 3060 bytes of entries.
    count_past_end[8] = 0xFF;
    // Damage to IFD0 itself is refused; damage behind a link or pointer is scrubbed, and the check
    // has to report it where a kind is given. Several numbers are picked for overflow: the make's
    // count of 0xFFFFFFFF with four-byte values comes to 0xFFFFFFFC in 32 bits, and adding its
    // offset of 16 wraps to 12, which looks like a place within the file. The SubIFD offset of 14
    // lies inside the first entry, which spans bytes 10 to 21.
    const struct {
        const char *name;
        bytes file;
        int status;       // of the check and every scrub
        int finding = -1; // a kind the check must report
    } cases[] = {
        {"IFD0 past the end", ifd0_past_end, VELMORA_SCRUB_E_MALFORMED},
        {"IFD0 entries past the end", count_past_end, VELMORA_SCRUB_E_MALFORMED},
        {"a chain that loops back to IFD0", tiny_tiff({}, 8), VELMORA_SCRUB_OK},
        {"a link into the header", tiny_tiff({}, 2), VELMORA_SCRUB_OK, VELMORA_FINDING_UNVERIFIED},
        {"a link past the end", tiny_tiff({}, PAST_END), VELMORA_SCRUB_OK, VELMORA_FINDING_UNVERIFIED},
        {"a GPS pointer past the end", tiny_tiff({{0x8825, LONG, 1, PAST_END}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_POSITION},
        {"a GPS pointer back to IFD0", tiny_tiff({{0x8825, LONG, 1, 8}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_POSITION},
        {"a SubIFD inside IFD0", tiny_tiff({{330, LONG, 1, 14}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_UNVERIFIED},
        {"an Exif pointer of a count of two", tiny_tiff({{0x8769, LONG, 2, PAST_END}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_UNVERIFIED},
        {"a make whose text lies past the end", tiny_tiff({{271, ASCII, 100, PAST_END}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_DEVICE},
        {"a make of a count that wraps", tiny_tiff({{271, 9, 0xFFFFFFFF, 16}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_DEVICE},
        {"an XMP packet past the end", tiny_tiff({{700, 1, 50, PAST_END}}), VELMORA_SCRUB_OK,
         VELMORA_FINDING_UNVERIFIED},
        {"more tile offsets than the file could hold", tiny_tiff({{324, LONG, 0x7FFFFFFF, 8}}),
         VELMORA_SCRUB_OK},
        {"a JPEG stream of a type without a size and a count past any file",
         tiny_tiff({{513, 0, 0xFFFFFFFF, 0}, {514, 0, 0xFFFFFFFF, 0}}), VELMORA_SCRUB_OK},
        {"a drawing tag typed as a directory of a maker's own", tiny_tiff({{318, 13, 1, 8}}),
         VELMORA_SCRUB_OK, VELMORA_FINDING_UNVERIFIED},
        {"no entries", bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}, VELMORA_SCRUB_OK},
        {"BigTIFF of a count past the end", bigtiff_header(8, std::uint64_t{1} << 62),
         VELMORA_SCRUB_E_MALFORMED},
        {"BigTIFF of another offset size", bigtiff_header(4, 0), VELMORA_SCRUB_E_MALFORMED},
        {"BigTIFF without entries",
         [] {
             bytes b = bigtiff_header(8, 0);
             // The eight zero bytes are the link to the next directory, which ends the chain; the
             // header function stops after the count.
             b.resize(b.size() + 8, 0);
             return b;
         }(),
         VELMORA_SCRUB_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const checked found = check(c.file);
        EXPECT_EQ(found.status, c.status) << velmora_scrub_strerror(found.status);
        const auto read = report(c.file);
        // The report may fail in one way only, even for files that the check refuses as malformed.
        EXPECT_TRUE(read.first == VELMORA_SCRUB_OK || read.first == VELMORA_SCRUB_E_EXIF) << read.second;
        const int gps = gps_answer(c.file);
        // `gps_answer` gives -1 for a refusal, so this demands a yes or no for the malformed files
        // too.
        EXPECT_TRUE(gps == 0 || gps == 1) << gps;
        if (c.finding >= 0) {
            EXPECT_TRUE(holds_kind(found, c.finding));
        }
        for (const int mode : MODES) {
            const scrubbed copy = scrub(c.file, mode);
            EXPECT_EQ(copy.status, c.status) << "mode " << mode;
            if (copy.status != VELMORA_SCRUB_OK)
                continue;
            // Equal size comes first: it shows that nothing was cut, and it makes the last bytes
            // comparable as the picture's place.
            ASSERT_EQ(copy.copy.size(), c.file.size()) << "mode " << mode;
            EXPECT_EQ(copy.copy.back(), c.file.back()) << "mode " << mode << ": the picture moved or went";
            // The copy goes through the check again, so blanking must neither damage the structure
            // nor leave behind a kind that the mode removes.
            const checked after = check(copy.copy);
            ASSERT_EQ(after.status, VELMORA_SCRUB_OK) << "mode " << mode;
            for (const finding &f : after.found)
                EXPECT_FALSE(removes(mode, f.kind)) << "mode " << mode << ": " << f.where;
        }
    }
}

// Two directories that a hostile file makes share their bytes cannot both be
// compacted: the second is read as damaged, not walked.
TEST(Tiff, ADirectoryOverlappingAnotherIsUnverifiedAndItsPointerGoes)
{
    // IFD0's link points 12 bytes into IFD0 itself.
    const bytes file = tiny_tiff({{271, ASCII, 4, 0x00616263}}, 8 + 12);
    // The link is 20, the upper half of the first entry's value field at 18 to 21, so a directory
    // read there would take its count from the middle of an entry.
    const checked found = check(file);
    ASSERT_EQ(found.status, VELMORA_SCRUB_OK);
    EXPECT_TRUE(holds_kind(found, VELMORA_FINDING_UNVERIFIED));
    for (const int mode : MODES) {
        const scrubbed copy = scrub(file, mode);
        ASSERT_EQ(copy.status, VELMORA_SCRUB_OK);
        // Asked of gps mode too, although `removes` does not count unverified findings for that
        // mode: the bad link has to go from each copy.
        EXPECT_FALSE(holds_kind(check(copy.copy), VELMORA_FINDING_UNVERIFIED)) << "mode " << mode;
    }
}

// A filtered packet is written where it was only when no other kept value
// shares its bytes: otherwise it goes, and what shares them stays as it was.
TEST(Tiff, APacketSharingBytesWithAKeptValueGoesRatherThanRewriteIt)
{
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                               "xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:GPSLatitude='48,51.5N'/>"
                               "</rdf:RDF></x:xmpmeta>";
    // These 22 characters end the packet and are also the whole image description, so a shorter or
    // shifted packet written in place would change the description.
    const std::string shared_tail = "</rdf:RDF></x:xmpmeta>";
    // Nine entries of the picture and these two, the link and the picture's byte.
    const std::uint32_t packet_at = 8 + 2 + 12 * 11 + 4 + 1;
    // Counts back from the packet's end, so the description covers exactly its last bytes.
    const auto description_at = static_cast<std::uint32_t>(packet_at + packet.size() - shared_tail.size());
    bytes file = tiny_tiff({{270, ASCII, static_cast<std::uint32_t>(shared_tail.size()), description_at},
                            {700, 1, static_cast<std::uint32_t>(packet.size()), packet_at}});
    // The offsets above were worked out before the file existed; this stops the test if the layout
    // gives another place for the packet.
    ASSERT_EQ(file.size(), packet_at);
    file.insert(file.end(), packet.begin(), packet.end());
    ASSERT_TRUE(holds_kind(check(file), VELMORA_FINDING_POSITION));
    // The mode for all is left out because it removes the description as well, so there would be
    // no kept value to protect.
    for (const int mode : {VELMORA_SCRUB_GPS, VELMORA_SCRUB_GPS_AND_DEVICE}) {
        const scrubbed copy = scrub(file, mode);
        ASSERT_EQ(copy.status, VELMORA_SCRUB_OK);
        EXPECT_FALSE(holds_kind(check(copy.copy), VELMORA_FINDING_POSITION)) << "mode " << mode;
        // Compares from the description to the end of the file, which also shows that nothing was
        // added or cut behind it.
        EXPECT_EQ(std::string(copy.copy.begin() + description_at, copy.copy.end()), shared_tail)
            << "mode " << mode << ": the description changed";
    }
}

// A TIFF file of either form and byte order built from directories: an
// entry's value is its numbers (RATIONAL: numerator and denominator in
// turn), its text, or the offset of another directory of the list.
struct field {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint64_t> numbers = {};
    std::string text = {};
    int directory = -1; // the index of the directory pointed to; NOWHERE: past the end
};

// Kept apart from -1, which means that the field holds plain values and no pointer.
constexpr int NOWHERE = -2;
constexpr std::uint16_t BYTE = 1;
constexpr std::uint16_t RATIONAL = 5;

// Builds in two passes. The first works out where each directory will start, so a pointer can name
// one that is not written yet, or one behind it. The second writes the directories one after
// another and gathers the values too big for their entries, which are appended at the end. The
// list must not be empty, since the header points to its first directory.
bytes tiff_file(bool big, bool big_endian, const std::vector<std::vector<field>> &dirs)
{
    const std::uint64_t count_size = big ? 8 : 2;
    const std::uint64_t entry_size = big ? 20 : 12;
    const std::uint64_t word = big ? 8 : 4;
    const auto put = [&](bytes &b, std::uint64_t v, std::uint64_t size) {
        // Picks the byte for each place: 0x1234 in two bytes gives 12 34 in big-endian order and
        // 34 12 in little-endian.
        for (std::uint64_t i = 0; i < size; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * (big_endian ? size - 1 - i : i))));
    };
    std::vector<std::uint64_t> at;
    // Starts after the header and ends up behind the last directory. For the classic camera file
    // with 7, 2 and 6 entries the directories start at 8, 98 and 128, and the outside values at
    // 206.
    std::uint64_t values_at = big ? 16 : 8;
    for (const auto &d : dirs) {
        at.push_back(values_at);
        values_at += count_size + entry_size * d.size() + word;
    }
    bytes out(2, big_endian ? 'M' : 'I');
    put(out, big ? 43 : 42, 2);
    // BigTIFF states the size of its offsets, followed by a reserved zero, before the first
    // offset.
    if (big)
        put(out, 8, 2), put(out, 0, 2);
    put(out, at.front(), word);
    bytes values;
    for (const auto &d : dirs) {
        put(out, d.size(), count_size);
        for (const field &f : d) {
            bytes value;
            std::uint16_t type = f.type;
            std::uint64_t count = f.numbers.size();
            if (f.directory != -1) {
                // Replaces the type given in the field, so one list of directories serves both
                // forms.
                type = big ? 18 : LONG; // IFD8 in BigTIFF, as libtiff writes it
                count = 1;
                // `at` throws on an index outside the list, so a mistyped fixture stops instead of
                // pointing at random bytes.
                put(value, f.directory == NOWHERE ? 0xFFFFFF00 : at.at(static_cast<std::size_t>(f.directory)),
                    word);
            } else if (f.type == ASCII) {
                value.assign(f.text.begin(), f.text.end());
                // The closing zero belongs to the count: "BT-1" counts 5. That is too long for a
                // classic entry's four bytes but fits the eight of BigTIFF, so the same field is
                // stored differently in the two forms.
                value.push_back(0);
                count = value.size();
            } else {
                const std::uint64_t unit = f.type == BYTE ? 1 : f.type == SHORT ? 2 : 4;
                for (const std::uint64_t n : f.numbers)
                    put(value, n, unit);
                // A rational takes two numbers: the six of a latitude make a count of 3 and 24
                // bytes.
                count = f.type == RATIONAL ? f.numbers.size() / 2 : f.numbers.size();
            }
            put(out, f.tag, 2);
            put(out, type, 2);
            put(out, count, word);
            // A value that fits stands in the entry itself, at the front of the field with zeros
            // behind it. In big-endian order a SHORT of 6 is 00 06 00 00.
            if (value.size() <= word) {
                value.resize(word, 0);
                out.insert(out.end(), value.begin(), value.end());
            } else {
                // Taken before the value is appended, so it is the place where the value will
                // start once all directories are written.
                put(out, values_at + values.size(), word);
                values.insert(values.end(), value.begin(), value.end());
                // Rounds up to an even length, because TIFF wants values to start on even offsets:
                // the 11 bytes of "VelmoraCam" with its zero become 12.
                values.resize((values.size() + 1) / 2 * 2, 0);
            }
        }
        // No directory links to a next one; those after the first are reached only through pointer
        // fields.
        put(out, 0, word);
    }
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

// IFD0 of a camera, its Exif directory (1) and its GPS directory (2).
std::vector<std::vector<field>> camera_directories(int exif_at, int gps_at)
{
    std::vector<field> ifd0 = {
        {271, ASCII, {}, "VelmoraCam"},
        {272, ASCII, {}, "BT-1"},
        {274, SHORT, {6}},
        {305, ASCII, {}, "Tool 2"},
        {306, ASCII, {}, "2024:05:06 07:08:09"},
        {0x8769, LONG, {}, {}, exif_at},
        {0x8825, LONG, {}, {}, gps_at},
    };
    // Works because the GPS pointer is the last entry, so a new entry has to go before it. The GPS
    // directory itself is still written, but nothing points to it.
    if (gps_at == -1)
        ifd0.pop_back();
    return {ifd0,
            {{0xA002, LONG, {4000}}, {0xA003, SHORT, {3000}}},
            {{1, ASCII, {}, "N"},
             {2, RATIONAL, {48, 1, 51, 1, 3030, 100}},
             {3, ASCII, {}, "W"},
             {4, RATIONAL, {2, 1, 17, 1, 4020, 100}},
             {5, BYTE, {1}},
             {6, RATIONAL, {35, 2}}}};
}

TEST(Tiff, ReadAndHasGpsOfABigTiffAnswerAsForTheClassicForm)
{
    // has-gps goes by more than a readable position: a pointer past the end or to the wrong
    // directory still counts as one, and only the file without a GPS pointer answers 0.
    const struct {
        const char *name;
        std::vector<std::vector<field>> dirs;
        int gps;
    } cases[] = {
        {"a camera's directories", camera_directories(1, 2), 1},
        {"no GPS pointer", camera_directories(1, -1), 0},
        {"a GPS pointer past the end", camera_directories(1, NOWHERE), 1},
        {"an Exif pointer back to IFD0 and a GPS pointer to the Exif directory", camera_directories(0, 1), 1},
    };
    // Latitude is 48 + 51/60 + 30.30/3600 = 48.858417. Longitude is 2 + 17/60 + 40.20/3600 =
    // 2.2945, negative for W. Altitude is 35/2 = 17.5, negative because its reference byte is 1.
    const std::string camera = "{\"make\":\"VelmoraCam\",\"model\":\"BT-1\",\"datetime\":\"2024:05:06 "
                               "07:08:09\",\"gps_lat\":48.858417,\"gps_lon\":-2.294500,\"gps_alt\":-17.5,"
                               "\"width\":4000,\"height\":3000,\"orientation\":6,\"software\":\"Tool 2\"}";
    for (const auto &c : cases) {
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big_endian ? ", big-endian" : ", little-endian"));
            const bytes classic = tiff_file(false, big_endian, c.dirs);
            const bytes big = tiff_file(true, big_endian, c.dirs);
            const auto expected = report(classic);
            ASSERT_EQ(expected.first, VELMORA_SCRUB_OK);
            // Compares status and text with the classic file's, so the damaged cases need no
            // expected text of their own.
            EXPECT_EQ(report(big), expected);
            EXPECT_EQ(gps_answer(classic), c.gps);
            EXPECT_EQ(gps_answer(big), c.gps);
            // Tells the first case by its address, which works only while the loop takes `c` by
            // reference.
            if (&c == &cases[0]) {
                EXPECT_EQ(expected.second, camera);
            }
        }
    }
    // Comes after the comparisons that need no outside program, so those run on each machine.
    if (!installed({"exiftool"}))
        GTEST_SKIP() << "exiftool missing: the BigTIFF fixture was not judged by a reader not ours";
    // exiftool reads the BigTIFF fixture as the report does.
    const scratch s;
    const fs::path file = s.put("camera.tif", tiff_file(true, false, camera_directories(1, 2)));
    // Copies the tags out: the map is a temporary, and a reference into it would dangle after this
    // line.
    const auto tags = exiftool_tags({file}).at(file.string());
    const auto value = [&](const std::string &name) {
        const auto found =
            std::find_if(tags.begin(), tags.end(), [&](const tag &t) { return t.name == name; });
        return found == tags.end() ? std::string("(none)") : found->value;
    };
    EXPECT_EQ(value("Make"), "VelmoraCam");
    EXPECT_EQ(value("Model"), "BT-1");
    EXPECT_EQ(value("ModifyDate"), "2024:05:06 07:08:09");
    // exiftool 12.57 reads a BigTIFF's GPS directory by the wrong table; its
    // values are the position's all the same.
    const bool position = std::any_of(tags.begin(), tags.end(), [](const tag &t) {
        // Matches degrees, minutes and seconds as the three numbers stored, 3030/100 being 30.3.
        return t.group.ends_with(":GPSInfo") && t.value == "48 51 30.3";
    });
    EXPECT_TRUE(position);
}

} // namespace
