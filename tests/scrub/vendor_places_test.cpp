// Places in a maker's own records and notes, judged by exiftool: a camera's
// APP5 field record and the maker notes of known layout lose what says where
// under gps and keep the rest; the check names what they hold.
#include "support/scratch.h"
#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

using bytes = std::vector<unsigned char>;
using velmora_test::append;
using velmora_test::scratch;

// Builds JPEG and TIFF files in memory whose vendor records hold known place names, runs the
// scrubber and its check over them, and compares the results with what exiftool reads. The byte
// helpers feed the record and note builders, whose output is wrapped in an APP segment and put
// into a real photo. The tests then look at the check's findings before and after a scrub, and at
// exiftool's lines for the same two files. Without exiftool the synthetic tests still compare
// findings. The last test needs neither exiftool nor a photo: it feeds truncated records and
// accepts only two status codes.
const fs::path DATA = VELMORA_TEST_DATA_DIR;

// A file that cannot be opened gives an empty vector, not an error, so a caller that must have the
// data has to test for that.
bytes read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Pads with zeros up to `size` but never cuts: text("RMETA", 6) is five letters and a NUL, and a
// longer string stays whole. A plain literal ends at its first NUL, so strings with NULs inside
// must be passed with the sv suffix.
bytes text(std::string_view s, std::size_t size = 0)
{
    bytes out(s.begin(), s.end());
    if (out.size() < size)
        out.resize(size, 0);
    return out;
}

// `a` and `b` must be different vectors, because insert may not take iterators into the vector it
// changes.
bytes &operator+=(bytes &a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes operator+(bytes a, const bytes &b)
{
    return a += b;
}

// The casts keep only the low eight bits, so 0x010F becomes 01 0F in big-endian order and 0F 01 in
// little-endian.
bytes u16(std::uint16_t v, bool big_endian)
{
    return big_endian ? bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}
                      : bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
}

// Joins two 16-bit halves, high half first for big-endian and low half first for little-endian: 8
// gives 00 00 00 08 or 08 00 00 00.
bytes u32(std::uint32_t v, bool big_endian)
{
    bytes out = big_endian ? u16(static_cast<std::uint16_t>(v >> 16), true)
                           : u16(static_cast<std::uint16_t>(v), false);
    out += big_endian ? u16(static_cast<std::uint16_t>(v), true)
                      : u16(static_cast<std::uint16_t>(v >> 16), false);
    return out;
}

// A small real photo with `segment` (marker included) just after its SOI.
bytes photo_with(const bytes &segment)
{
    bytes photo = read_file(DATA / "no_exif_hopper.jpg");
    // Offset 2 skips the two bytes of the SOI marker, which must stay first in a JPEG.
    photo.insert(photo.begin() + 2, segment.begin(), segment.end());
    return photo;
}

// Writes marker, length and payload. JPEG lengths are big-endian whatever order the payload uses,
// and count their own two bytes, so eight bytes of payload give 10. The 16-bit field limits the
// payload to 65533 bytes.
bytes app_segment(unsigned char code, const bytes &payload)
{
    bytes out{0xFF, code};
    out += u16(static_cast<std::uint16_t>(payload.size() + 2), true);
    out += payload;
    return out;
}

bytes scrub(const bytes &source, int mode)
{
    bytes copy;
    // EXPECT does not stop the test, so after a failure the caller goes on with whatever has
    // reached `copy`.
    EXPECT_EQ(velmora_scrub_memory(source.data(), source.size(), mode, 0, append, &copy, nullptr),
              VELMORA_SCRUB_OK);
    return copy;
}

// The check's findings as "where=kind".
std::set<std::string> findings(const bytes &data)
{
    std::set<std::string> found;
    // Captures nothing, so it can convert to the plain function pointer a C interface takes; the
    // set arrives through `context` instead. The text of `where` is copied during the call.
    // Findings with equal place and kind fold into one entry.
    const auto each = [](void *context, const velmora_finding *f) {
        static_cast<std::set<std::string> *>(context)->insert(std::string(f->where) + "=" +
                                                              std::to_string(f->kind));
        return 0;
    };
    EXPECT_EQ(velmora_scrub_check_memory(data.data(), data.size(), each, &found, nullptr), VELMORA_SCRUB_OK);
    return found;
}

// Must spell its string just as findings() does, since the tests compare the two as text.
std::string place(const std::string &where)
{
    return where + "=" + std::to_string(VELMORA_FINDING_PLACE);
}

bool exiftool_installed()
{
    // A function-local static is set once, so the shell runs a single time per process, however
    // many cases ask. A missing program makes the shell return a nonzero status.
    static const bool installed = std::system("exiftool -ver >/dev/null 2>&1") == 0;
    return installed;
}

// What exiftool reads in `file`, a line "[Group] Name: value" each, as it
// prints values and, unless `printed` alone, as they are stored (-n).
std::vector<std::string> exiftool_lines(const scratch &s, const bytes &file, bool printed = false)
{
    const fs::path path = s.dir / "judged.jpg";
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before exiftool opens it. Each call overwrites the previous file. The
    // .jpg name serves TIFF data too, as exiftool goes by content.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    std::vector<std::string> lines;
    // The first pass prints converted values such as a city's name, the second the stored numbers.
    // A field present in the file therefore normally gives two lines, which is why some tests
    // expect twice as many lines as fields.
    for (const char *raw : {"", " -n"}) {
        if (printed && *raw != 0)
            break;
        // -a keeps duplicate tags, -G1 puts the specific group in front, -ee also extracts
        // embedded data, and -S prints bare tag names. Error output is merged in, so complaints
        // become lines as well.
        const std::string command =
            "exiftool -a -G1 -ee -S" + std::string(raw) + " '" + path.string() + "' 2>&1";
        FILE *pipe = ::popen(command.c_str(), "r");
        std::string out;
        char block[4096];
        // If popen fails the loop is skipped and no lines result. An empty result would satisfy a
        // test for absent places, so the tests also require lines that must be present.
        for (std::size_t n; pipe != nullptr && (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
            out.append(block, n);
        if (pipe != nullptr)
            ::pclose(pipe);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// The lines that hold any of `parts`.
std::vector<std::string> lines_with(const std::vector<std::string> &lines,
                                    const std::vector<std::string> &parts)
{
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        for (const std::string &p : parts) {
            if (l.find(p) != std::string::npos) {
                out.push_back(l);
                // Stops at the first match, so a line that holds several parts counts once:
                // "Location: A40 junction 7" matches both "Location" and "A40" but adds one line.
                break;
            }
        }
    }
    return out;
}

// An APP5 field record: four fields, two of which say where.
bytes rmeta_payload(bool big_endian, bool cut_short)
{
    // The size counts itself but not the type before it: the eight bytes of `numbers` give a size
    // of 10.
    const auto section = [&](std::uint16_t type, const bytes &data) {
        bytes out = u16(type, big_endian);
        out += u16(static_cast<std::uint16_t>(data.size() + 2), big_endian);
        out += data;
        return out;
    };
    // One number per field, in the order of the names. Sign type gets 2 and Condition gets 1;
    // Location and City get 0xFFFF and carry their value as text.
    bytes numbers;
    for (const std::uint16_t n : {2, 0xFFFF, 1, 0xFFFF})
        numbers += u16(n, big_endian);
    bytes p = text("RMETA", 6) + text(big_endian ? "MM" : "II");
    p += u16(0, big_endian) + u16(0, big_endian) + u16(0, big_endian) + u16(10, big_endian);
    p += u16(4, big_endian) + bytes(8, 0);
    // Names and values pair up by position. The value list reads empty, "A40 junction 7", empty,
    // "Oxford", so the empty strings fall on the two fields that have a number.
    p += section(1, text("Sign type\0Location\0Condition\0City\0"sv));
    p += section(2, text("\0A40 junction 7\0\0Oxford\0"sv));
    // Declares a size of 40, which promises 38 bytes of data, but only the eight of `numbers`
    // follow. The names and values before it stay complete, so the places can still be found.
    if (cut_short)
        return p += u16(3, big_endian) + u16(40, big_endian) + numbers;
    // The whole form closes with a section of type 0 and size 0.
    return p += section(3, numbers) + u16(0, big_endian) + u16(0, big_endian);
}

// Runs the record in both byte orders and once with a broken last section, to show that the places
// go even when part of the record cannot be read.
TEST(VendorPlaces, FieldRecordInApp5LosesItsPlacesUnderGpsAndKeepsTheRest)
{
    scratch s;
    const struct {
        const char *name;
        bool big_endian;
        bool cut_short; // its last section runs past the segment
    } cases[] = {{"big-endian", true, false}, {"little-endian", false, false}, {"cut short", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes photo = photo_with(app_segment(0xE5, rmeta_payload(c.big_endian, c.cut_short)));
        // The sets are compared whole, so the base photo must not add findings of its own.
        std::set<std::string> expected{place("rmeta.Location"), place("rmeta.City")};
        if (c.cut_short)
            expected.insert("rmeta=" + std::to_string(VELMORA_FINDING_UNVERIFIED));
        EXPECT_EQ(findings(photo), expected);

        const bytes gps = scrub(photo, VELMORA_SCRUB_GPS);
        EXPECT_EQ(gps.size(), photo.size()) << "blanked in place";
        // Blanking the places does not mend the overrunning section, so its unverified finding
        // remains in the copy.
        EXPECT_EQ(findings(gps),
                  c.cut_short ? std::set<std::string>{"rmeta=" + std::to_string(VELMORA_FINDING_UNVERIFIED)}
                              : std::set<std::string>{});
        if (!exiftool_installed())
            continue;
        const std::vector<std::string> places = {"Location", "City", "Oxford", "A40"};
        // Two fields in two passes make four lines; the words from the values match the same lines
        // and add none.
        EXPECT_EQ(lines_with(exiftool_lines(s, photo), places).size(), 4u)
            << "exiftool reads the record's places";
        const std::vector<std::string> copy = exiftool_lines(s, gps);
        EXPECT_EQ(lines_with(copy, places), std::vector<std::string>{});
        // SignType and Condition take their values from the numbers section, the very one that is
        // cut short, so they are expected only from a whole record.
        if (!c.cut_short) {
            EXPECT_EQ(lines_with(copy, {"[RMETA] SignType: 2", "[RMETA] Condition: 1"}).size(), 4u)
                << "the other fields stay";
        }
        // The modes that also remove device data must leave nothing in the RMETA group, not even
        // the fields that the gps mode keeps.
        for (const int mode : {VELMORA_SCRUB_GPS_AND_DEVICE, VELMORA_SCRUB_ALL})
            EXPECT_EQ(lines_with(exiftool_lines(s, scrub(photo, mode)), {"RMETA"}),
                      std::vector<std::string>{});
    }
}

// A TIFF directory at `at` of the offsets its values count from, its values
// after it; with `link`, a zero link to the next.
struct note_entry {
    std::uint16_t tag;
    std::uint16_t type;
    // Written as given and counted in units of `type`, not bytes: four 32-bit values have count 4
    // and 16 bytes. It must agree with `value`, whose byte size alone decides where the data is
    // stored.
    std::uint32_t count;
    bytes value;
};

bytes directory(bool be, const std::vector<note_entry> &entries, std::uint32_t at)
{
    bytes out = u16(static_cast<std::uint16_t>(entries.size()), be);
    bytes values;
    // Values start after the two-byte entry count, 12 bytes per entry and the four-byte link. Two
    // entries at 8 put the first value at 8 + 2 + 24 + 4 = 38.
    const std::uint32_t values_at = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    for (const note_entry &e : entries) {
        out += u16(e.tag, be) + u16(e.type, be) + u32(e.count, be);
        // TIFF keeps a value of up to four bytes in the entry itself, left-aligned and
        // zero-filled; a longer one is replaced there by its offset.
        if (e.value.size() <= 4) {
            bytes field = e.value;
            field.resize(4, 0);
            out += field;
            continue;
        }
        out += u32(values_at + static_cast<std::uint32_t>(values.size()), be);
        values += e.value;
        // Pads after an odd value so that the next offset is even, as TIFF asks. The entry's count
        // does not include the pad byte.
        if (values.size() % 2 != 0)
            values.push_back(0);
    }
    return out + u32(0, be) + values;
}

// A TIFF block: IFD0 with `make` and an Exif directory whose maker note
// `note` makes, given the note's place in the block.
bytes tiff_with_note(bool be, std::string_view make, const std::function<bytes(std::uint32_t)> &note)
{
    const bytes make_text = text(make, make.size() + 1);
    // The header takes 8 bytes, then IFD0 a count, two entries and a link, so the make text is at
    // 38.
    const std::uint32_t make_at = 8 + 2 + 2 * 12 + 4;
    // Rounds up to an even offset. "Canon" with its NUL takes 6 bytes, so the Exif directory lands
    // at 44 and the note at 44 + 2 + 12 + 4 = 62.
    const std::uint32_t exif_at = (make_at + static_cast<std::uint32_t>(make_text.size()) + 1) & ~1u;
    const std::uint32_t note_at = exif_at + 2 + 12 + 4;
    // The note is built before the block because its size goes into the Exif entry, while its
    // offsets need `note_at`, which is already fixed by the make's length.
    const bytes body = note(note_at);
    bytes tiff = text(be ? "MM" : "II") + u16(42, be) + u32(8, be);
    tiff += u16(2, be) + u16(0x010F, be) + u16(2, be) +
            u32(static_cast<std::uint32_t>(make_text.size()), be) + u32(make_at, be);
    tiff += u16(0x8769, be) + u16(4, be) + u32(1, be) + u32(exif_at, be) + u32(0, be) + make_text;
    // Fills the gap that rounding may have left after the make text, so that the directory really
    // starts at `exif_at`.
    tiff.resize(exif_at, 0);
    // The note comes last in the block, so cutting the note also cuts the block's end.
    tiff += u16(1, be) + u16(0x927C, be) + u16(7, be) + u32(static_cast<std::uint32_t>(body.size()), be) +
            u32(note_at, be) + u32(0, be) + body;
    return tiff;
}

// The block as an EXIF APP1 segment.
bytes exif_with_note(bool be, std::string_view make, const std::function<bytes(std::uint32_t)> &note)
{
    return app_segment(0xE1, text("Exif", 6) + tiff_with_note(be, make, note));
}

struct note_case {
    const char *name;
    bool big_endian;
    std::string make;
    // Takes the byte order and the note's offset in the TIFF block, which a builder needs only if
    // its offsets count from the block.
    std::function<bytes(bool, std::uint32_t)> note;
    std::vector<std::string> where;  // the check's places, below the note's name
    std::vector<std::string> places; // exiftool's lines of them
    std::string kept;                // a line of the note's that stays
};

bytes panasonic_note(bool be, std::uint32_t at)
{
    // The 12-byte name comes before the directory, hence `at + 12`; offsets count from the TIFF
    // block. The 72-byte texts are stored after the directory, while the two-byte first value
    // stays in its entry.
    return text("Panasonic", 12) + directory(be,
                                             {{0x0001, 3, 1, u16(2, be)},
                                              {0x0069, 7, 72, text("France", 72)},
                                              {0x006D, 7, 72, text("Honfleur", 72)},
                                              {0x006F, 7, 72, text("Pont de Normandie", 72)}},
                                             at + 12);
}

bytes nikon_note(bool be, std::uint32_t)
{
    // Its own TIFF header at 10, which its offsets count from.
    const bytes location = text("0100") + bytes{1} + text("FRA") + bytes{0} + text("Honfleur", 70);
    // The prefix is 10 bytes long and the header after it 8, so the directory is at 8 from that
    // header. The note's place in the block does not matter, and the second parameter is unused.
    // The location value adds up to its count of 79: 4 + 1 + 3 + 1 + 70.
    return text("Nikon\0\x02\x10\0\0"sv) + text(be ? "MM" : "II") + u16(42, be) + u32(8, be) +
           directory(be, {{0x0001, 7, 4, text("0210")}, {0x0039, 7, 79, location}}, 8);
}

bytes casio_note(bool be, std::uint32_t at)
{
    // The count of 9 covers the eight letters of "Honfleur" and its NUL. That is more than an
    // entry holds, so the text is stored by offset from the block.
    return text("QVC", 6) +
           directory(be, {{0x0002, 3, 1, u16(1, be)}, {0x3006, 2, 9, text("Honfleur", 9)}}, at + 6);
}

bytes pentax_note(bool be, std::uint32_t at)
{
    // City codes: 0 is a city too (Pago Pago).
    return text("AOC") + bytes{0} + text(be ? "MM" : "II") +
           directory(be, {{0x0001, 3, 1, u16(0, be)}, {0x0023, 3, 1, u16(0, be)}, {0x0024, 3, 1, u16(1, be)}},
                     at + 6);
}

// A bare directory behind its version entry; its offsets count from the
// block, or from the note as some models write them.
bytes samsung_note(bool be, std::uint32_t at)
{
    return directory(be, {{0x0001, 7, 4, text("0100")}, {0x0031, 2, 9, text("Honfleur", 9)}}, at);
}

bytes samsung_relative_note(bool be, std::uint32_t)
{
    // Building as if the note lay at 0 makes its offsets count from the note's own start: the name
    // is at 2 + 24 + 4 = 30, wherever the note ends up.
    return samsung_note(be, 0);
}

bytes canon_note(bool be, std::uint32_t at)
{
    // TimeInfo: its size, the zone's minutes, the city (19: Paris), summer time.
    return directory(be,
                     {{0x0001, 3, 2, u16(4, be) + u16(0, be)},
                      {0x0035, 9, 4, u32(16, be) + u32(60, be) + u32(19, be) + u32(0, be)}},
                     at);
}

// Checks each maker's note inside a JPEG and as a bare TIFF: the places are found and exiftool
// reads them, then a gps scrub removes them without changing the size or losing the rest of the
// note.
TEST(VendorPlaces, MakerNotesLoseTheirPlacesUnderGpsAndKeepTheRest)
{
    scratch s;
    const note_case cases[] = {
        {"panasonic big-endian",
         true,
         "Panasonic",
         panasonic_note,
         {"panasonic.country", "panasonic.city", "panasonic.landmark"},
         {"[Panasonic] Country: France", "[Panasonic] City: Honfleur",
          "[Panasonic] Landmark: Pont de Normandie"},
         "[Panasonic] ImageQuality: High"},
        {"panasonic little-endian",
         false,
         "Panasonic",
         panasonic_note,
         {"panasonic.country", "panasonic.city", "panasonic.landmark"},
         {"[Panasonic] Country: France", "[Panasonic] City: Honfleur",
          "[Panasonic] Landmark: Pont de Normandie"},
         "[Panasonic] ImageQuality: High"},
        {"nikon, its own order",
         false,
         "NIKON CORPORATION",
         nikon_note,
         {"nikon.location_info"},
         {"[Nikon] CountryCode: FRA", "[Nikon] Location: Honfleur"},
         "[Nikon] MakerNoteVersion: 2.10"},
        {"casio big-endian",
         true,
         "CASIO COMPUTER CO.,LTD.",
         casio_note,
         {"casio.hometown_city"},
         {"[Casio] HometownCity: Honfleur"},
         "[Casio] PreviewImageSize: 1"},
        {"pentax big-endian",
         true,
         "PENTAX Corporation",
         pentax_note,
         {"pentax.hometown_city", "pentax.destination_city"},
         {"[Pentax] HometownCity: Pago Pago", "[Pentax] DestinationCity: Honolulu"},
         "[Pentax] PentaxModelType: 0"},
        {"samsung, offsets from the block",
         false,
         "SAMSUNG",
         samsung_note,
         {"samsung.location_name"},
         {"[Samsung] LocationName: Honfleur"},
         "[Samsung] MakerNoteVersion: 0100"},
        {"samsung, offsets from the note",
         true,
         "samsung",
         samsung_relative_note,
         {"samsung.location_name"},
         {"[Samsung] LocationName: Honfleur"},
         "[Samsung] MakerNoteVersion: 0100"},
        {"canon",
         false,
         "Canon",
         canon_note,
         {"canon.time_zone_city"},
         {"[Canon] TimeZoneCity: Paris"},
         "[Canon] MacroMode: Unknown (0)"},
    };
    for (const note_case &c : cases) {
        const bool be = c.big_endian;
        // tiff_with_note works out the note's offset and hands it to the case's builder through
        // this lambda.
        const bytes tiff = tiff_with_note(be, c.make, [&](std::uint32_t at) { return c.note(be, at); });
        // The same block in a JPEG's EXIF segment and as a TIFF file of its own.
        const struct {
            const char *form;
            bytes file;
            std::string note; // the check's name of the note
        } forms[] = {{"jpeg", photo_with(app_segment(0xE1, text("Exif", 6) + tiff)), "exif.exif.maker_note"},
                     {"tiff", tiff, "tiff.ifd0.exif.maker_note"}};
        for (const auto &[form, photo, note] : forms) {
            SCOPED_TRACE(std::string(c.name) + ", " + form);
            // Only the listed places are looked up, not the whole set, because the note has
            // findings of other kinds, such as the serial one tested below.
            const std::set<std::string> found = findings(photo);
            for (const std::string &w : c.where)
                EXPECT_EQ(found.count(place(note + "." + w)), 1u) << w;

            const bytes gps = scrub(photo, VELMORA_SCRUB_GPS);
            EXPECT_EQ(gps.size(), photo.size()) << "blanked in place";
            for (const std::string &f : findings(gps))
                EXPECT_FALSE(f.ends_with("=" + std::to_string(VELMORA_FINDING_PLACE))) << f;
            // This finding names the note itself, so it shows that the gps mode blanked values
            // inside the note and did not drop it.
            EXPECT_EQ(findings(gps).count(note + "=" + std::to_string(VELMORA_FINDING_SERIAL)), 1u)
                << "the note stays under gps";
            if (!exiftool_installed())
                continue;
            // Converted values only: the expected lines hold names such as "Pago Pago", where the
            // stored value is the number 0.
            const std::vector<std::string> original = exiftool_lines(s, photo, true);
            EXPECT_EQ(lines_with(original, c.places).size(), c.places.size())
                << "exiftool reads the note's places";
            const std::vector<std::string> copy = exiftool_lines(s, gps);
            // The list holds tag names as well as values, so a tag left with an empty or different
            // value fails too. Both passes are searched, so a stored number cannot slip through.
            EXPECT_EQ(lines_with(copy, {"Honfleur", "France", "FRA", "Paris", "Normandie", "City", "Country",
                                        "Landmark", "Location", "TimeZone"}),
                      std::vector<std::string>{});
            EXPECT_EQ(lines_with(exiftool_lines(s, gps, true), {c.kept}).size(), 1u)
                << "the rest of the note stays";
            // The note must still parse after blanking; broken offsets or counts would make
            // exiftool warn.
            EXPECT_EQ(lines_with(copy, {"Warning"}), std::vector<std::string>{});
        }
    }
}

// Repeats the check on camera photos from a corpus, whose path is set at compile time. With no
// corpus or no exiftool the test is skipped, not failed.
TEST(VendorPlaces, CameraPhotosLoseTheCitiesOfTheirMakerNotesUnderGps)
{
#ifndef VELMORA_CORPUS_DIR
    GTEST_SKIP() << "no corpus (set VELMORA_CORPUS_DIR)";
#else
    if (!exiftool_installed())
        GTEST_SKIP() << "exiftool is not installed: nothing to judge the copies by";
    scratch s;
    const struct {
        const char *file;
        std::vector<std::string> where;  // the check's places, below "exif.exif.maker_note."
        std::vector<std::string> places; // exiftool's lines of them
        std::string kept;                // a line of the note's that stays
    } cases[] = {
        {"canon_eos_6d_progressive.jpg",
         {"canon.time_zone_city"},
         {"[Canon] TimeZoneCity: Paris"},
         "[Canon] InternalSerialNumber: GD0031234"},
        {"pentax_k10d_mm_tiny.jpg",
         {"pentax.hometown_city", "pentax.destination_city"},
         {"[Pentax] HometownCity: Toronto", "[Pentax] DestinationCity: New York"},
         "[Pentax] PentaxVersion: 3.0.0.0"},
        {"pentax_ist_dl_xmp.jpg",
         {"pentax.hometown_city", "pentax.destination_city"},
         {"[Pentax] HometownCity: Halifax", "[Pentax] DestinationCity: Halifax"},
         "[Pentax] PreviewImageSize: 640x480"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const bytes photo = read_file(fs::path(VELMORA_CORPUS_DIR) / "jpeg" / c.file);
        // read_file gives an empty vector for a missing file; ASSERT ends the test here with a
        // clear cause.
        ASSERT_FALSE(photo.empty());
        EXPECT_EQ(lines_with(exiftool_lines(s, photo, true), c.places).size(), c.places.size());
        const std::set<std::string> found = findings(photo);
        for (const std::string &w : c.where)
            EXPECT_EQ(found.count(place("exif.exif.maker_note." + w)), 1u) << w;
        const bytes gps = scrub(photo, VELMORA_SCRUB_GPS);
        const std::vector<std::string> copy = exiftool_lines(s, gps);
        EXPECT_EQ(lines_with(copy, {"City"}), std::vector<std::string>{});
        EXPECT_EQ(lines_with(exiftool_lines(s, gps, true), {c.kept}).size(), 1u)
            << "device data stays under gps";
    }
#endif
}

// Tries each note layout in both byte orders, cut at every length from nothing to whole and placed
// under every make, so a note also meets makes that are not its own.
TEST(VendorPlaces, NotesAndRecordsCutShortAtTheFilesEndGetADefinedResult)
{
    // Each cut lies just before the file's EOI, so that a read a few bytes
    // past it leaves the buffer, which the sanitizers' build sees; without
    // the EOI the pass would refuse the file before reading it.
    std::vector<bytes> segments;
    for (const auto note : {panasonic_note, nikon_note, casio_note, pentax_note, canon_note, samsung_note,
                            samsung_relative_note}) {
        for (const bool be : {false, true}) {
            // Built only for its length, which does not depend on the offset given.
            const bytes whole = note(be, 0);
            for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
                for (const char *make : {"Panasonic", "NIKON", "CASIO", "PENTAX", "Canon", "SAMSUNG"}) {
                    segments.push_back(exif_with_note(be, make, [&](std::uint32_t at) {
                        // Builds the note for its real place first and cuts it afterwards, so its
                        // offsets are right but may point past the end. The sizes around it are
                        // computed from the cut note, so the segment itself stays well formed.
                        const bytes full = note(be, at);
                        return bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
                    }));
                }
            }
        }
    }
    const bytes record = rmeta_payload(true, false);
    // The last round, with `cut` equal to the size, keeps the record whole.
    for (std::size_t cut = 0; cut <= record.size(); ++cut)
        segments.push_back(
            app_segment(0xE5, bytes(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut))));
    for (const bytes &segment : segments) {
        const bytes file = bytes{0xFF, 0xD8} + segment + bytes{0xFF, 0xD9};
        // Copying by range allocates for just these bytes. `file` grew by appending and may have
        // spare capacity, where a read past the end would stay inside the allocation and go
        // unnoticed.
        const bytes exact(file.begin(), file.end());
        const auto ignore = [](void *, const velmora_finding *) { return 0; };
        const int checked = velmora_scrub_check_memory(exact.data(), exact.size(), ignore, nullptr, nullptr);
        // Either status is a defined result, as some cuts leave a readable file and others do not.
        // The contents of the copies are not compared.
        EXPECT_TRUE(checked == VELMORA_SCRUB_OK || checked == VELMORA_SCRUB_E_MALFORMED) << checked;
        for (const int mode : {VELMORA_SCRUB_ALL, VELMORA_SCRUB_GPS, VELMORA_SCRUB_GPS_AND_DEVICE}) {
            bytes copy;
            const int status =
                velmora_scrub_memory(exact.data(), exact.size(), mode, 0, append, &copy, nullptr);
            EXPECT_TRUE(status == VELMORA_SCRUB_OK || status == VELMORA_SCRUB_E_MALFORMED) << status;
        }
    }
}

} // namespace
