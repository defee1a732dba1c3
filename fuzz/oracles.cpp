/*
 * Works out from a file's raw bytes what the library should answer: the GPS verdict, the JSON
 * report, the stripped copies, the private data that remains and the state of a multi-picture
 * index. A marker walk finds a JPEG's segments, tiff_block then reads the TIFF data inside one,
 * and the results are plain values or texts to compare. The marker walks are kept apart because
 * they treat cut segments and the end of the image differently. The byte readers check no bounds,
 * so a caller must test an extent before it reads. Nothing is kept between calls.
 */
#include "oracles.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace fuzz {

namespace {

using velmora::byte_span;

constexpr std::uint8_t MARKER = 0xFF;
constexpr std::uint8_t SOI = 0xD8;
constexpr std::uint8_t EOI = 0xD9;
constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t EXIF_IDENTIFIER[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint64_t EXIF_BLOCK_START = 10; // marker, length field, identifier
constexpr std::uint16_t EXIF_MIN_LENGTH = 8;   // the length field and the identifier

constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint64_t PNG_CHUNK_OVERHEAD = 12; // length, type, CRC
constexpr std::string_view PNG_METADATA_CHUNKS[] = {"eXIf", "tEXt", "iTXt", "zTXt"};

constexpr std::uint16_t TIFF_MAGIC = 42;
constexpr std::uint64_t TIFF_HEADER_SIZE = 8;
constexpr std::uint64_t ENTRY_SIZE = 12;

constexpr std::uint16_t TAG_LAT_REF = 1;
constexpr std::uint16_t TAG_LAT = 2;
constexpr std::uint16_t TAG_LON_REF = 3;
constexpr std::uint16_t TAG_LON = 4;
constexpr std::uint16_t TAG_ALT_REF = 5;
constexpr std::uint16_t TAG_ALT = 6;

constexpr std::uint16_t TYPE_BYTE = 1;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_RATIONAL = 5;
constexpr std::uint16_t TYPE_UNDEFINED = 7;

// Room of the record's texts, their NUL included.
constexpr std::size_t TEXT_ROOM = 128;
constexpr std::size_t DATETIME_ROOM = 64;
constexpr std::uint32_t INLINE_TEXT_MAX = 4;
// An escaped text stops before the byte that would start at this length.
constexpr std::size_t ESCAPED_TEXT_LIMIT = 250;

constexpr std::string_view CANNOT_OPEN = R"({"error":"cannot open file"})";
constexpr std::string_view NOT_JPEG = R"({"error":"not a JPEG file"})";
constexpr std::string_view INVALID_EXIF = R"({"error":"invalid EXIF data"})";
constexpr std::string_view NOTHING = "{}";

// Comparing n with what is left after `at` avoids computing at + n, which could wrap. With length
// 10, at 8 and n 3, the test is 3 <= 2 and fails.
bool within(std::uint64_t length, std::uint64_t at, std::uint64_t n)
{
    return at <= length && n <= length - at;
}

// These codes have no length field after them, so a walk steps over two bytes. A second SOI (D8)
// is not among them and is read as a segment with a length.
bool is_standalone(std::uint8_t code)
{
    return (code >= 0xD0 && code <= 0xD7) || code == 0x00 || code == 0x01;
}

bool is_jpeg(byte_span file)
{
    return file.size() >= 2 && file[0] == MARKER && file[1] == SOI;
}

bool is_png(byte_span file)
{
    return file.size() >= std::size(PNG_SIGNATURE) &&
           std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), file.begin());
}

// Needs two readable bytes at `at`; the callers have tested that.
std::uint16_t big16(byte_span b, std::uint64_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t big32(byte_span b, std::uint64_t at)
{
    // Each byte is widened before its shift, because a byte of 0x80 or more moved up by 24 would
    // not fit in a signed int.
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
           b[at + 3];
}

// The extent test must come before the comparison, which reads six bytes from pos + 4. The segment
// itself may still run past the file; each caller decides what that means.
bool is_exif_segment(byte_span file, std::uint64_t pos, std::uint8_t code, std::uint16_t length)
{
    return code == APP1 && length >= EXIF_MIN_LENGTH && within(file.size(), pos, EXIF_BLOCK_START) &&
           std::equal(std::begin(EXIF_IDENTIFIER), std::end(EXIF_IDENTIFIER), file.begin() + pos + 4);
}

// The reading side's marker walk: four bytes at every marker position, the
// first EXIF APP1 segment before SOS or EOI, cut to the bytes present.
std::optional<byte_span> first_exif_block(byte_span file)
{
    std::uint64_t pos = 2;
    // Four bytes are asked for even where a two-byte marker stands, so a standalone marker at the
    // very end of the file stops the walk.
    while (within(file.size(), pos, 4) && file[pos] == MARKER) {
        const std::uint8_t code = file[pos + 1];
        if (is_standalone(code)) {
            pos += 2;
            continue;
        }
        const std::uint16_t length = big16(file, pos + 2);
        if (code == EOI || code == SOS || length < 2)
            return std::nullopt;
        if (is_exif_segment(file, pos, code, length)) {
            // For a segment at 2 that declares length 100 in a file of 60 bytes, end is 60 and the
            // block is the 48 bytes from 12 on. The subtraction cannot wrap: is_exif_segment has
            // made sure of ten bytes and of a length of at least 8, which alone gives an empty
            // block.
            const std::uint64_t end = std::min<std::uint64_t>(pos + 2 + length, file.size());
            return file.subspan(pos + EXIF_BLOCK_START, end - pos - EXIF_BLOCK_START);
        }
        pos += 2 + std::uint64_t{length};
    }
    return std::nullopt;
}

// The TIFF block in its byte order.
struct tiff_block {
    byte_span bytes;
    bool big_endian;

    bool has(std::uint64_t at, std::uint64_t n) const { return within(bytes.size(), at, n); }

    // Reads without a bounds test; `has` or `directory` must have covered the bytes. The bytes 01
    // 02 give 258 in big-endian order and 513 in little-endian.
    std::uint16_t u16(std::uint64_t at) const
    {
        const std::uint16_t a = bytes[at];
        const std::uint16_t b = bytes[at + 1];
        return static_cast<std::uint16_t>(big_endian ? a << 8 | b : b << 8 | a);
    }

    std::uint32_t u32(std::uint64_t at) const
    {
        // The names go by position, not by weight: in little-endian order the first half is the
        // low one. The bytes 78 56 34 12 give 0x5678 and 0x1234, which combine to 0x12345678.
        const std::uint32_t hi = u16(at);
        const std::uint32_t lo = u16(at + 2);
        return big_endian ? hi << 16 | lo : lo << 16 | hi;
    }

    // The entry count of the directory at `at` when it and all its entries
    // lie within the block.
    std::optional<std::uint16_t> directory(std::uint64_t at) const
    {
        if (!has(at, 2))
            return std::nullopt;
        // A count of zero is a valid answer and differs from no answer, so callers test the
        // optional itself before they use the number. The link to the next directory, after the
        // entries, is not part of the extent.
        const std::uint16_t count = u16(at);
        if (!has(at + 2, ENTRY_SIZE * count))
            return std::nullopt;
        return count;
    }
};

std::uint64_t entry_at(std::uint64_t directory, std::uint64_t index)
{
    // The two bytes are the entry count: in a directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
    return directory + 2 + ENTRY_SIZE * index;
}

// Tags, types, counts and fields of an entry.
std::uint16_t tag_of(const tiff_block &t, std::uint64_t entry)
{
    return t.u16(entry);
}

std::uint16_t type_of(const tiff_block &t, std::uint64_t entry)
{
    return t.u16(entry + 2);
}

std::uint32_t count_of(const tiff_block &t, std::uint64_t entry)
{
    return t.u32(entry + 4);
}

std::uint32_t field_of(const tiff_block &t, std::uint64_t entry)
{
    return t.u32(entry + 8);
}

// The number in the field by the entry's type: one byte, one short, or all
// four bytes.
std::uint32_t number_of(const tiff_block &t, std::uint64_t entry)
{
    switch (type_of(t, entry)) {
    case TYPE_BYTE:
    case TYPE_UNDEFINED:
        return t.bytes[entry + 8];
    case TYPE_SHORT:
        // A short sits in the first two bytes of the field in both byte orders. Big-endian 00 06
        // 00 00 is 6 here, but would be 393216 if read as four bytes.
        return t.u16(entry + 8);
    default:
        // Types without a case of their own land here too, so an entry whose value lies elsewhere
        // yields its offset as the number.
        return field_of(t, entry);
    }
}

// A text entry as the record holds it: at most `room` - 1 bytes, in the field
// when it fits there, else at the offset when the whole declared extent lies
// within the block; trailing NULs and spaces go, and it ends at a NUL.
std::string text_of(const tiff_block &t, std::uint64_t entry, std::size_t room)
{
    const std::uint32_t count = count_of(t, entry);
    std::string text;
    const auto take = [&](std::uint64_t at, std::uint64_t n) {
        text.assign(t.bytes.begin() + at, t.bytes.begin() + at + n);
    };
    // The whole declared extent must lie in the block even though less is copied: with room 128, a
    // count of 200 needs 200 bytes there and takes 127. When neither branch applies, the text
    // stays empty.
    if (count < room && count <= INLINE_TEXT_MAX)
        take(entry + 8, count);
    else if (const std::uint32_t at = field_of(t, entry); t.has(at, count))
        take(at, std::min<std::uint64_t>(count, room - 1));
    // Trimming comes before the cut at the first NUL, and the order shows in the result. "AB ", a
    // NUL and "CD" has nothing to trim at its end, so the cut leaves "AB " with its space.
    while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
        text.pop_back();
    return text.substr(0, text.find('\0'));
}

double ratio_at(const tiff_block &t, std::uint64_t at)
{
    const std::uint32_t numerator = t.u32(at);
    const std::uint32_t denominator = t.u32(at + 4);
    // A zero denominator counts as 0.0, so no infinity or NaN reaches the report.
    return denominator == 0 ? 0.0 : double(numerator) / double(denominator);
}

// Degrees, minutes and seconds at `at` in decimal degrees.
double degrees_at(const tiff_block &t, std::uint64_t at)
{
    // Three rationals of eight bytes each, so the caller must have tested 24 bytes. 48, 30 and 36
    // give 48 + 0.5 + 0.01 = 48.51.
    return ratio_at(t, at) + ratio_at(t, at + 8) / 60.0 + ratio_at(t, at + 16) / 3600.0;
}

struct facts {
    std::string make, model, datetime, software; // empty when absent or empty
    // Optional, because a number that is present but 0 is still reported, unlike an empty text.
    std::optional<std::uint32_t> width, height, orientation;
    bool gps = false; // a GPS directory has been walked
    double lat = 0.0, lon = 0.0, alt = 0.0;
    // Set once an altitude has been decoded. Latitude and longitude have no such flag and are
    // printed as soon as `gps` is set, even if they are still zero.
    bool has_alt = false;
    // These outlive a single GPS walk, so a later directory without a reference of its own is
    // signed by the earlier one's.
    std::uint8_t lat_ref = 0, lon_ref = 0, alt_ref = 0;
};

void walk_exif_directory(const tiff_block &t, std::uint32_t at, facts &f)
{
    // A directory that does not fit leaves the facts as they were. Where a tag is repeated, the
    // last entry wins.
    const auto count = t.directory(at);
    for (std::uint64_t i = 0; count && i < *count; ++i) {
        const std::uint64_t e = entry_at(at, i);
        if (tag_of(t, e) == TAG_WIDTH)
            f.width = number_of(t, e);
        else if (tag_of(t, e) == TAG_HEIGHT)
            f.height = number_of(t, e);
    }
}

bool is_rationals(const tiff_block &t, std::uint64_t e, std::uint32_t n)
{
    // The count must match exactly. An entry that fails here is passed over, and the value decoded
    // before it stays.
    return type_of(t, e) == TYPE_RATIONAL && count_of(t, e) == n && t.has(field_of(t, e), 8 * n);
}

// Each GPS walk ends by signing by the references: the first walk whatever
// the values are (zeros not decoded become -0.0), a later one only the values
// it decoded itself.
void walk_gps_directory(const tiff_block &t, std::uint32_t at, facts &f)
{
    const auto count = t.directory(at);
    // Returning before `gps` is set means that an unreadable directory gives no position fields,
    // and that the next readable one still counts as the first.
    if (!count)
        return;
    bool lat = false, lon = false, alt = false;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t e = entry_at(at, i);
        // The references are taken from the field's first byte whatever type or count the entry
        // declares. The byte is there, since `directory` has covered all entries.
        const std::uint8_t first_byte = t.bytes[e + 8];
        switch (tag_of(t, e)) {
        case TAG_LAT_REF:
            f.lat_ref = first_byte;
            break;
        case TAG_LON_REF:
            f.lon_ref = first_byte;
            break;
        case TAG_ALT_REF:
            f.alt_ref = first_byte;
            break;
        case TAG_LAT:
            if (is_rationals(t, e, 3)) {
                f.lat = degrees_at(t, field_of(t, e));
                lat = true;
            }
            break;
        case TAG_LON:
            if (is_rationals(t, e, 3)) {
                f.lon = degrees_at(t, field_of(t, e));
                lon = true;
            }
            break;
        case TAG_ALT:
            if (is_rationals(t, e, 1)) {
                f.alt = ratio_at(t, field_of(t, e));
                f.has_alt = alt = true;
            }
            break;
        default:
            break;
        }
    }
    // Signing waits until the entries are done, because a reference may stand after its value.
    // `first` must be read before `gps` is set below. If a first directory gave 10 degrees south,
    // the latitude is -10; a second one without a latitude must not negate it again to +10.
    const bool first = !f.gps;
    if ((first || lat) && f.lat_ref == 'S')
        f.lat = -f.lat;
    if ((first || lon) && f.lon_ref == 'W')
        f.lon = -f.lon;
    // This reference is the number 1, not a letter as the other two are.
    if ((first || alt) && f.alt_ref == 1)
        f.alt = -f.alt;
    f.gps = true;
}

void walk_ifd0(const tiff_block &t, std::uint32_t at, std::uint16_t count, facts &f)
{
    // The caller must pass a count that `directory` has approved. Entries act in file order: a
    // repeated text tag replaces the earlier text, even with an empty one, and a second GPS
    // pointer starts a second GPS walk on the same facts.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = entry_at(at, i);
        switch (tag_of(t, e)) {
        case TAG_MAKE:
            f.make = text_of(t, e, TEXT_ROOM);
            break;
        case TAG_MODEL:
            f.model = text_of(t, e, TEXT_ROOM);
            break;
        case TAG_SOFTWARE:
            f.software = text_of(t, e, TEXT_ROOM);
            break;
        case TAG_DATETIME:
            f.datetime = text_of(t, e, DATETIME_ROOM);
            break;
        case TAG_ORIENTATION:
            f.orientation = number_of(t, e);
            break;
        case TAG_EXIF_POINTER:
            walk_exif_directory(t, field_of(t, e), f);
            break;
        case TAG_GPS_POINTER:
            walk_gps_directory(t, field_of(t, e), f);
            break;
        default:
            break;
        }
    }
}

// A JSON string of the text: five bytes as backslash pairs, other control
// bytes left out, the rest as they are.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    std::size_t written = 0;
    for (const char c : text) {
        // Tested before a byte is added, so a pair begun at 249 may bring the length to 251. A
        // text of 127 quote marks stops after 125 pairs, at exactly 250. Control bytes that are
        // left out do not count.
        if (written >= ESCAPED_TEXT_LIMIT)
            break;
        const char *pair = c == '\t'   ? "\\t"
                           : c == '\n' ? "\\n"
                           : c == '\r' ? "\\r"
                           : c == '"'  ? "\\\""
                           : c == '\\' ? "\\\\"
                                       : nullptr;
        if (pair != nullptr) {
            out += pair;
            written += 2;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            // The cast in the test keeps bytes from 0x80 up; as signed chars they would be
            // negative and drop out like control bytes.
            out += c;
            ++written;
        }
    }
    return out + "\"";
}

// printf's fixed notation, as the report's numbers are specified; the
// harness never sets a locale.
std::string fixed(double value, int decimals)
{
    // Enough for any finite double: the largest has 309 digits before the point, and sign, point,
    // six decimals and NUL bring that to 318.
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string report_of(const facts &f)
{
    std::string out;
    // The first field opens the object and later ones put a comma before themselves, so the return
    // below need only close it. Make "A" and orientation 6 give {"make":"A","orientation":6}.
    const auto field = [&](std::string_view key, const std::string &value) {
        out += out.empty() ? "{\"" : ",\"";
        out += key;
        out += "\":";
        out += value;
    };
    const auto text = [&](std::string_view key, const std::string &value) {
        if (!value.empty())
            field(key, quoted(value));
    };
    const auto number = [&](std::string_view key, const std::optional<std::uint32_t> &value) {
        if (value)
            field(key, std::to_string(*value));
    };
    // The order of these calls is the order of the keys, and it matters because the report is
    // compared as text.
    text("make", f.make);
    text("model", f.model);
    text("datetime", f.datetime);
    if (f.gps) {
        field("gps_lat", fixed(f.lat, 6));
        field("gps_lon", fixed(f.lon, 6));
        if (f.has_alt)
            field("gps_alt", fixed(f.alt, 1));
    }
    number("width", f.width);
    number("height", f.height);
    number("orientation", f.orientation);
    text("software", f.software);
    return out.empty() ? std::string(NOTHING) : out + "}";
}

} // namespace

int expected_has_gps(byte_span file)
{
    // An empty file ends here too, so it answers -1 just as other data without the JPEG start
    // does.
    if (!is_jpeg(file))
        return -1;
    const auto block = first_exif_block(file);
    // Every mark but "MM" reads as little-endian here.
    if (!block || block->size() < TIFF_HEADER_SIZE)
        return 0;
    const tiff_block t{*block, (*block)[0] == 'M' && (*block)[1] == 'M'};
    if (t.u16(2) != TIFF_MAGIC)
        return 0;
    // The pointer's presence in IFD0 decides; the directory that it names is not looked at. An
    // IFD0 that does not fit in the block counts as having no pointer.
    const std::uint32_t ifd0 = t.u32(4);
    const auto count = t.directory(ifd0);
    for (std::uint64_t i = 0; count && i < *count; ++i)
        if (tag_of(t, entry_at(ifd0, i)) == TAG_GPS_POINTER)
            return 1;
    return 0;
}

std::string expected_report(byte_span file)
{
    // Must come before the signature test, which would report an empty file as not a JPEG.
    if (file.empty())
        return std::string(CANNOT_OPEN);
    if (!is_jpeg(file))
        return std::string(NOT_JPEG);
    const auto block = first_exif_block(file);
    if (!block)
        return std::string(NOTHING);
    // Only "II" and "MM" are read, and IFD0 must start within the block.
    const byte_span b = *block;
    const bool big = b.size() >= TIFF_HEADER_SIZE && b[0] == 'M' && b[1] == 'M';
    const bool little = b.size() >= TIFF_HEADER_SIZE && b[0] == 'I' && b[1] == 'I';
    if (!big && !little)
        return std::string(INVALID_EXIF);
    const tiff_block t{b, big};
    const std::uint32_t ifd0 = t.u32(4);
    // An IFD0 offset outside the block is an error, but a directory that starts inside and runs
    // out of it gives the empty report. In a block of 20 bytes, offset 20 is invalid; offset 18
    // with one entry would need 32 bytes and yields {}.
    if (t.u16(2) != TIFF_MAGIC || ifd0 >= b.size())
        return std::string(INVALID_EXIF);
    const auto count = t.directory(ifd0);
    if (!count)
        return std::string(NOTHING);
    facts f;
    walk_ifd0(t, ifd0, *count, f);
    return report_of(f);
}

bool report_has_gps_field(std::string_view report)
{
    // With quotes in text values escaped as `quoted` does it, a text that contains this key has a
    // backslash before its closing quote and does not match.
    return report.find(R"("gps_lat":)") != std::string_view::npos;
}

// The strip pass's own rules: a segment must lie whole within the file, and
// the pass ends well at SOS (the rest kept), at EOI (what follows left out),
// at a byte other than FF (the rest kept) or with fewer than 2 bytes left
// (left out).
std::optional<jpeg_pass> jpeg_strip_pass(byte_span file)
{
    if (!is_jpeg(file))
        return std::nullopt;
    jpeg_pass pass;
    // The pieces are added in file order without gaps between them, so joining those that are kept
    // gives the copy.
    pass.pieces.push_back({0, 2, false});
    const std::uint64_t size = file.size();
    std::uint64_t pos = 2;
    // Two bytes are enough to go on here, where the reading walk asks for four. A marker pair at
    // the end of the file therefore still becomes a piece.
    while (within(size, pos, 2)) {
        const std::uint8_t code = file[pos + 1];
        if (file[pos] != MARKER || code == SOS) {
            pass.pieces.push_back({pos, size - pos, false});
            // The branch is also taken at a byte other than FF, so this tells a real SOS from such
            // a stop.
            pass.reaches_scan = file[pos] == MARKER;
            return pass;
        }
        if (is_standalone(code) || code == EOI) {
            pass.pieces.push_back({pos, 2, false});
            pos += 2;
            if (code == EOI)
                return pass;
            continue;
        }
        if (!within(size, pos, 4))
            return std::nullopt;
        const std::uint16_t length = big16(file, pos + 2);
        // The length counts its own two bytes but not the marker. At pos 20, length 16 makes a
        // piece of 18 bytes, and the walk goes on at 38. Unlike the reading walk, a segment that
        // runs past the file fails the whole pass instead of being cut.
        if (length < 2 || !within(size, pos + 2, length))
            return std::nullopt;
        pass.pieces.push_back({pos, 2 + std::uint64_t{length}, is_exif_segment(file, pos, code, length)});
        pos += 2 + std::uint64_t{length};
    }
    return pass;
}

std::vector<std::uint8_t> without_exif_pieces(byte_span file, const jpeg_pass &pass)
{
    std::vector<std::uint8_t> copy;
    // The offsets are used untested, so the pass must come from this same file. EXIF segments
    // after the first are left out as well.
    for (const jpeg_piece &p : pass.pieces)
        if (!p.exif)
            copy.insert(copy.end(), file.begin() + p.pos, file.begin() + p.pos + p.size);
    return copy;
}

std::vector<std::uint8_t> png_copy(byte_span file)
{
    if (!is_png(file))
        return {};
    std::vector<std::uint8_t> copy(file.begin(), file.begin() + std::size(PNG_SIGNATURE));
    std::uint64_t pos = std::size(PNG_SIGNATURE);
    while (within(file.size(), pos, PNG_CHUNK_OVERHEAD)) {
        // The sum is made in 64 bits, so a declared length near the 32-bit maximum cannot wrap to
        // a small chunk.
        const std::uint64_t chunk = PNG_CHUNK_OVERHEAD + big32(file, pos);
        // A chunk that is cut short ends the copy, and its bytes are left out. IEND has no special
        // part here: whole chunks after it are still looked at.
        if (!within(file.size(), pos, chunk))
            break;
        const std::string_view type(reinterpret_cast<const char *>(file.data() + pos + 4), 4);
        if (std::find(std::begin(PNG_METADATA_CHUNKS), std::end(PNG_METADATA_CHUNKS), type) ==
            std::end(PNG_METADATA_CHUNKS))
            copy.insert(copy.end(), file.begin() + pos, file.begin() + pos + chunk);
        pos += chunk;
    }
    return copy;
}

namespace {

constexpr std::uint8_t APP13 = 0xED;
constexpr std::uint16_t TAG_INTEROP_POINTER = 0xA005;
constexpr std::uint16_t DEVICE_TAGS[] = {TAG_MAKE, TAG_MODEL, 0xA430, 0xA431, 0xA435, 0xC62F};
constexpr std::size_t PLAIN_MAX_DIRECTORIES = 64;
// The length is given because the identifier includes its closing NUL, at which a view made from
// the plain literal would stop.
constexpr std::string_view XMP_IDENTIFIER{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view XMP_EXTENSION_IDENTIFIER{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view XMP_START = "<x:xmpmeta";
constexpr std::string_view XMP_END = "</x:xmpmeta>";
constexpr std::string_view POSITION_NAMES[] = {"GPS", "Latitude", "Longitude"};
constexpr std::string_view DEVICE_NAMES[] = {"Make", "Model"};
constexpr std::string_view SERIAL_NAME = "SerialNumber";
constexpr std::uint8_t IPTC_MARK = 0x1C;
constexpr std::string_view IPTC_RESOURCE{"8BIM\x04\x04", 6};
constexpr std::uint8_t IPTC_PLACES[] = {26, 27, 90, 92, 95, 100, 101};

struct region {
    // Offsets from the start of the file, with `end` one past the last byte.
    std::uint64_t begin, end;
    std::uint8_t code = 0; // of the segment, or 0
};

// The APP1 and APP13 payloads of the image at `begin` up to its scan, and
// where the walk stopped.
std::uint64_t app_regions(byte_span file, std::uint64_t begin, std::vector<region> &out)
{
    std::uint64_t pos = begin + 2;
    while (within(file.size(), pos, 4) && file[pos] == MARKER) {
        const std::uint8_t code = file[pos + 1];
        if (is_standalone(code)) {
            pos += 2;
            continue;
        }
        if (code == SOS || code == EOI)
            break;
        const std::uint16_t length = big16(file, pos + 2);
        if (length < 2)
            break;
        // A payload that runs past the file is cut to it and still searched. Since four bytes are
        // present and the length is at least 2, `end` is not below pos + 4, so a region's size
        // cannot be negative.
        const std::uint64_t end = std::min<std::uint64_t>(pos + 2 + std::uint64_t{length}, file.size());
        if (code == APP1 || code == APP13)
            out.push_back({pos + 4, end, code});
        pos = end;
    }
    return pos;
}

struct plain_regions {
    std::vector<region> apps; // of the main image
    region trailer{0, 0};     // after the last EOI
};

plain_regions regions_of(byte_span file)
{
    plain_regions r;
    const std::uint64_t scan = app_regions(file, 0, r.apps);
    // After the last EOI and after every image the index names: the images
    // a multi-picture file holds lie before it, one cut short too.
    std::uint64_t images_end = 0;
    if (const auto entries = plain_mpf_entries(file)) {
        for (const plain_mpf_entry &e : *entries)
            if (e.start != 0 && e.start < file.size())
                images_end = std::max(images_end, e.start + std::min(e.size, file.size() - e.start));
    }
    // Searches backwards for the last EOI after the point where the segment walk stopped. If there
    // is none, the trailer stays empty. With that EOI ending at 1000, an indexed image ending at
    // 1100 and a file of 1200 bytes, the trailer is 1100 to 1200.
    for (std::uint64_t at = file.size(); at >= scan + 2; --at) {
        if (file[at - 2] == MARKER && file[at - 1] == EOI) {
            r.trailer = {std::max(at, images_end), file.size()};
            break;
        }
    }
    return r;
}

void plain_tiff(byte_span file, std::uint64_t start, std::uint64_t end, bool devices,
                std::vector<std::string> &out)
{
    const byte_span bytes = file.subspan(start, end - start);
    if (!within(bytes.size(), 0, TIFF_HEADER_SIZE) ||
        !((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')))
        return;
    const tiff_block t{bytes, bytes[0] == 'M'};
    if (t.u16(2) != TIFF_MAGIC)
        return;
    std::vector<std::uint32_t> todo = {t.u32(4)};
    std::vector<std::uint32_t> seen;
    // `seen` keeps directories that point at each other from going round for ever, and its limit
    // bounds the work on one block.
    while (!todo.empty() && seen.size() < PLAIN_MAX_DIRECTORIES) {
        const std::uint32_t dir = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), dir) != seen.end() || !t.has(dir, 2))
            continue;
        seen.push_back(dir);
        const std::uint16_t count = t.u16(dir);
        if (!t.has(dir + 2, std::uint64_t{count} * ENTRY_SIZE))
            continue;
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint64_t e = dir + 2 + std::uint64_t{i} * ENTRY_SIZE;
            const std::uint16_t tag = t.u16(e);
            const std::uint32_t field = t.u32(e + 8);
            // A pointer counts only if its directory has at least one entry; the entries
            // themselves need not fit.
            if (tag == TAG_GPS_POINTER && t.has(field, 2) && t.u16(field) > 0)
                out.push_back("tiff.gps@" + std::to_string(start + e));
            else if (tag == TAG_EXIF_POINTER || tag == TAG_INTEROP_POINTER)
                todo.push_back(field);
            else if (devices && t.u32(e + 4) > 1 &&
                     std::find(std::begin(DEVICE_TAGS), std::end(DEVICE_TAGS), tag) != std::end(DEVICE_TAGS))
                out.push_back("tiff.device@" + std::to_string(start + e));
        }
        // Only the first directory's link to a next one is followed. A link of 0 needs no test:
        // the "II" there reads as 18761 entries, or 225132 bytes, which is more than a JPEG
        // segment can hold, so the directory is passed over.
        if (seen.size() == 1 && t.has(dir + 2 + std::uint64_t{count} * ENTRY_SIZE, 4))
            todo.push_back(t.u32(dir + 2 + std::uint64_t{count} * ENTRY_SIZE));
    }
}

// A property name in a packet: after "<prefix:" or " prefix:", before ">",
// "=" or white space.
void plain_xmp(std::string_view packet, std::uint64_t start, bool devices, std::vector<std::string> &out)
{
    for (std::size_t colon = packet.find(':'); colon != std::string_view::npos;
         colon = packet.find(':', colon + 1)) {
        std::size_t name_end = colon + 1;
        while (name_end < packet.size() &&
               (std::isalnum(static_cast<unsigned char>(packet[name_end])) || packet[name_end] == '_'))
            ++name_end;
        std::size_t prefix = colon;
        while (prefix > 0 && (std::isalnum(static_cast<unsigned char>(packet[prefix - 1])) ||
                              packet[prefix - 1] == '-' || packet[prefix - 1] == '_'))
            --prefix;
        // A closing tag has a slash before its prefix and is refused here, so an element is not
        // listed a second time at its end.
        if (prefix == 0 ||
            (packet[prefix - 1] != '<' && packet[prefix - 1] != ' ' && packet[prefix - 1] != '\n') ||
            name_end >= packet.size() || (packet[name_end] != '=' && packet[name_end] != '>'))
            continue;
        const std::string_view name = packet.substr(colon + 1, name_end - colon - 1);
        const auto holds = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
        const auto ends = [&](std::string_view part) { return name.ends_with(part); };
        // Position names match anywhere in the property name, device names only at its end:
        // "LensMake" is a find and "MakerNote" is not. Positions are listed whatever `devices`
        // says.
        if (std::any_of(std::begin(POSITION_NAMES), std::end(POSITION_NAMES), holds) ||
            (devices &&
             (std::any_of(std::begin(DEVICE_NAMES), std::end(DEVICE_NAMES), ends) || holds(SERIAL_NAME))))
            out.push_back("xmp." + std::string(name) + "@" + std::to_string(start + colon));
    }
}

bool plain_dataset(byte_span bytes, std::uint64_t at, std::uint64_t &end)
{
    if (!within(bytes.size(), at, 5) || bytes[at] != IPTC_MARK || bytes[at + 1] != 2 ||
        (bytes[at + 3] & 0x80))
        return false;
    // Five bytes of header come before the data, so a dataset at 100 with length 5 ends at 110.
    // Lengths with the top bit set were refused above, as that bit marks the extended form. `end`
    // is meaningful only when the answer is true.
    end = at + 5 + big16(bytes, at + 3);
    return end <= bytes.size();
}

void plain_iptc(byte_span file, std::uint64_t begin, std::uint64_t end, std::vector<std::string> &out)
{
    // Cut at the end but not at the beginning, so that positions remain offsets in the file.
    const byte_span bytes = file.first(end);
    for (std::uint64_t at = begin; at + 3 < end; ++at) {
        if (bytes[at] != IPTC_MARK || bytes[at + 1] != 2 || bytes[at + 2] != 0)
            continue;
        std::uint64_t next = 0;
        std::size_t datasets = 0;
        std::vector<std::string> found;
        for (std::uint64_t d = at; plain_dataset(bytes, d, next); d = next) {
            ++datasets;
            if (std::find(std::begin(IPTC_PLACES), std::end(IPTC_PLACES), bytes[d + 2]) !=
                std::end(IPTC_PLACES))
                found.push_back("iptc." + std::to_string(bytes[d + 2]) + "@" + std::to_string(d));
        }
        // Finds count only when at least two datasets follow one another, so three matching bytes
        // in other data yield nothing. The scan then moves on by a single byte, and a chain with a
        // second dataset 0 inside can list the same place twice.
        if (datasets >= 2)
            out.insert(out.end(), found.begin(), found.end());
    }
}

} // namespace

std::vector<std::string> plain_privacy_finds(byte_span file, bool devices)
{
    std::vector<std::string> out;
    if (!is_jpeg(file))
        return out;
    // A view of the whole file keeps every position found an offset in the file. In return, a
    // search can run beyond its segment, which is why the loops below compare `at` with r.end.
    const std::string_view text(reinterpret_cast<const char *>(file.data()), file.size());
    const plain_regions regions = regions_of(file);
    for (const region &r : regions.apps) {
        // A reader takes a block at the start of the segment, not one
        // that happens to lie inside another.
        if (r.end >= r.begin + 6 && text.substr(r.begin, 6) == std::string_view("Exif\0\0", 6))
            plain_tiff(file, r.begin + 6, r.end, devices, out);
        const std::string_view payload = text.substr(r.begin, r.end - r.begin);
        const bool xmp_segment = r.code == APP13 || payload.starts_with(XMP_IDENTIFIER) ||
                                 payload.starts_with(XMP_EXTENSION_IDENTIFIER);
        for (std::uint64_t at = xmp_segment ? text.find(XMP_START, r.begin) : std::string_view::npos;
             at != std::string_view::npos && at < r.end; at = text.find(XMP_START, at + 1)) {
            // If the closing tag is absent, `find` returns the largest value and the minimum falls
            // back to the segment's end.
            const std::uint64_t close = std::min<std::uint64_t>(text.find(XMP_END, at), r.end);
            plain_xmp(text.substr(at, close - at), at, devices, out);
        }
        // Photoshop keeps the record in its resource 0x0404.
        for (std::uint64_t at = r.code == APP13 ? text.find(IPTC_RESOURCE, r.begin) : std::string_view::npos;
             at != std::string_view::npos && at < r.end; at = text.find(IPTC_RESOURCE, at + 1))
            plain_iptc(file, at, r.end, out);
    }
    plain_iptc(file, regions.trailer.begin, regions.trailer.end, out);
    return out;
}

namespace {

constexpr std::uint8_t APP2 = 0xE2;
constexpr std::uint8_t MPF_IDENTIFIER[] = {'M', 'P', 'F', 0};
constexpr std::uint64_t MPF_TIFF_AT = 8; // marker, length field, identifier
constexpr std::uint16_t TAG_MP_ENTRY = 0xB002;
constexpr std::uint64_t MP_ENTRY_SIZE = 16;

// Where the main image's walk meets its scan, and its first MPF segment.
struct main_walk {
    std::optional<std::uint64_t> scan;
    std::optional<std::uint64_t> mpf; // the segment's marker
};

main_walk walk_main_image(byte_span file)
{
    main_walk found;
    if (!is_jpeg(file))
        return found;
    std::uint64_t pos = 2;
    while (within(file.size(), pos, 4) && file[pos] == MARKER) {
        const std::uint8_t code = file[pos + 1];
        if (is_standalone(code)) {
            pos += 2;
            continue;
        }
        // Noted before the length is tested, so a scan whose header is cut still has a position.
        // Whoever needs the header must test it.
        if (code == SOS)
            found.scan = pos;
        const std::uint16_t length = big16(file, pos + 2);
        if (code == SOS || code == EOI || length < 2 || !within(file.size(), pos + 2, length))
            break;
        // The segment is known to lie whole in the file by now, so a length of 6 guarantees the
        // four identifier bytes. Later MPF segments are ignored.
        if (code == APP2 && !found.mpf && length >= 2 + std::size(MPF_IDENTIFIER) &&
            std::equal(std::begin(MPF_IDENTIFIER), std::end(MPF_IDENTIFIER), file.begin() + pos + 4))
            found.mpf = pos;
        pos += 2 + std::uint64_t{length};
    }
    return found;
}

// The first scan of the image in [begin, end): its SOS segment and the
// entropy-coded bytes after it, up to the first marker other than a
// stuffed byte or a restart. What follows that marker is no longer the
// scan, and a pass may leave it out.
std::optional<byte_span> image_scan(byte_span file, std::uint64_t begin, std::uint64_t end)
{
    // The caller must pass a range inside the file. Positions from here on count from the image's
    // start.
    const byte_span image = file.subspan(begin, end - begin);
    const main_walk walk = walk_main_image(image);
    // A scan whose header runs past its image is no scan to land on.
    if (!walk.scan || !within(image.size(), *walk.scan + 2, big16(image, *walk.scan + 2)))
        return std::nullopt;
    const std::uint64_t data = *walk.scan + 2 + big16(image, *walk.scan + 2);
    const auto ends_scan = [&](std::uint64_t at) {
        const std::uint8_t code = image[at + 1];
        return image[at] == MARKER && code != 0 && !(code >= 0xD0 && code <= 0xD7);
    };
    std::uint64_t at = data;
    // ends_scan reads two bytes and so is asked only where two remain; a last single byte belongs
    // to the scan. FF 00 and FF D3 are passed over, while FF D9 ends it.
    while (within(image.size(), at, 1) && !(within(image.size(), at, 2) && ends_scan(at)))
        ++at;
    return image.subspan(*walk.scan, at - *walk.scan);
}

} // namespace

std::optional<std::vector<plain_mpf_entry>> plain_mpf_entries(byte_span file)
{
    const main_walk walk = walk_main_image(file);
    if (!walk.mpf)
        return std::nullopt;
    const std::uint64_t tiff_at = *walk.mpf + MPF_TIFF_AT;
    const std::uint64_t end = *walk.mpf + 2 + big16(file, *walk.mpf + 2);
    if (end < tiff_at + TIFF_HEADER_SIZE)
        return std::nullopt;
    const byte_span b = file.subspan(tiff_at, end - tiff_at);
    const bool big = b[0] == 'M' && b[1] == 'M';
    if (!big && !(b[0] == 'I' && b[1] == 'I'))
        return std::nullopt;
    const tiff_block t{b, big};
    if (t.u16(2) != TIFF_MAGIC)
        return std::nullopt;
    const std::uint32_t ifd0 = t.u32(4);
    const auto count = t.directory(ifd0);
    for (std::uint64_t i = 0; count && i < *count; ++i) {
        const std::uint64_t e = entry_at(ifd0, i);
        if (tag_of(t, e) != TAG_MP_ENTRY)
            continue;
        // The count is in bytes, so 48 means three images, and a remainder is dropped.
        const std::uint64_t images = count_of(t, e) / MP_ENTRY_SIZE;
        const std::uint32_t at = field_of(t, e);
        if (images == 0 || !t.has(at, images * MP_ENTRY_SIZE))
            return std::nullopt;
        std::vector<plain_mpf_entry> entries;
        for (std::uint64_t j = 0; j < images; ++j) {
            const std::uint64_t entry = at + j * MP_ENTRY_SIZE;
            const std::uint32_t offset = t.u32(entry + 8);
            // Stored offsets count from the index's own TIFF header: with that at 200, an offset
            // of 5000 is file position 5200. Zero stands for the main image and is kept as zero,
            // not moved.
            entries.push_back({offset == 0 ? 0 : tiff_at + offset, t.u32(entry + 4)});
        }
        return entries;
    }
    return std::nullopt;
}

std::string mpf_fault(byte_span source, byte_span copy)
{
    const auto before = plain_mpf_entries(source);
    const auto main_scan = walk_main_image(source).scan;
    // An empty answer means either that the index is right or that the source gives nothing to
    // hold the copy to.
    if (!before || !main_scan)
        return {};
    // The images after the main one, in file order, each cut to the file.
    std::vector<plain_mpf_entry> images;
    for (const plain_mpf_entry &e : *before) {
        if (e.start == 0 || e.start >= source.size())
            continue;
        const std::uint64_t size = std::min(e.size, source.size() - e.start);
        // An index that names something other than images behind the main scan is not judged at
        // all.
        if (e.start < *main_scan || size < 2 || source[e.start] != MARKER || source[e.start + 1] != SOI)
            return {};
        images.push_back({e.start, size});
    }
    std::sort(images.begin(), images.end(),
              [](const plain_mpf_entry &a, const plain_mpf_entry &b) { return a.start < b.start; });
    // Comparing neighbours is enough because the images are sorted by start. One at 1000 with 500
    // bytes and the next at 1400 overlap, and such a source is not judged either.
    for (std::size_t i = 1; i < images.size(); ++i)
        if (images[i].start < images[i - 1].start + images[i - 1].size)
            return {};
    const auto after = plain_mpf_entries(copy);
    if (!after)
        return "the copy has lost its multi-picture index";
    if (after->size() != before->size())
        return "the copy's index names " + std::to_string(after->size()) + " images instead of " +
               std::to_string(before->size());
    for (std::size_t i = 0; i < before->size(); ++i) {
        const plain_mpf_entry &was = (*before)[i];
        const plain_mpf_entry &is = (*after)[i];
        const std::string entry = "entry " + std::to_string(i + 1);
        if ((was.start == 0) != (is.start == 0))
            return entry + (is.start == 0 ? " lost its offset" : " gained an offset");
        if (was.start == 0 || was.start >= source.size())
            continue;
        // The first comparison must come first, as the subtraction would wrap for a start beyond
        // the copy.
        if (is.start >= copy.size() || is.size > copy.size() - is.start)
            return entry + " points past the copy, at " + std::to_string(is.start);
        const auto scan_was = image_scan(source, was.start, std::min(was.start + was.size, source.size()));
        const auto scan_is = image_scan(copy, is.start, is.start + is.size);
        // With no readable scan in the source there is nothing to compare the copy's image with.
        if (!scan_was)
            continue;
        // Passing both ends makes `equal` compare the lengths too, so a scan cut short in the copy
        // does not pass as a match.
        if (!scan_is || !std::equal(scan_was->begin(), scan_was->end(), scan_is->begin(), scan_is->end()))
            return entry + " does not land on its image's scan, at " + std::to_string(is.start) +
                   " of the copy";
    }
    return {};
}

} // namespace fuzz
