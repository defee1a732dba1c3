/*
 * Reads maker-specific records out of a JPEG's application segments and turns them into facts,
 * each with a kind, a file offset and sometimes text, plus blanks, the file ranges to overwrite
 * and the byte to fill them with. read_vendor_records goes over the same segment list for each
 * format in turn, so records come out grouped by format and not in file order. Data split over
 * segments is first joined into one block that remembers where each piece lay, because parsers
 * work in block offsets while facts and blanks need file offsets. A FLIR, CIFF or JUMBF structure
 * that cannot be followed as a whole is still reported, as a single vendor fact.
 */
#include "vendor_records.h"

#include "rmeta_record.h"
#include "xmp_filter.h"

#include "jpeg_scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;

// A thermal camera's record, split over APP1 segments: "FLIR\0", a byte 1,
// the chunk's number and the last chunk's number, then the chunk.
constexpr std::string_view FLIR_IDENTIFIER{"FLIR\0", 5};
// Five identifier bytes, the byte 1 and two one-byte numbers make eight, so a chunk's data starts
// at payload offset 8.
constexpr std::uint64_t FLIR_CHUNK_HEADER = 8;
constexpr std::uint64_t FLIR_CHUNK_NUMBER = 6;
constexpr std::uint64_t FLIR_LAST_CHUNK = 7;
// Its FFF block: a header naming the record directory, 32 bytes an entry.
constexpr std::uint64_t FFF_HEADER_SIZE = 0x40;
// The version also settles the byte order: read_flir keeps the order in which it falls between the
// two limits below. Read the wrong way round, 100 becomes 0x64000000, far above the upper limit.
constexpr std::uint64_t FFF_VERSION = 0x14;
constexpr std::uint64_t FFF_DIRECTORY = 0x18;
constexpr std::uint64_t FFF_ENTRIES = 0x1C;
constexpr std::uint32_t FFF_FIRST_VERSION = 100;
constexpr std::uint32_t FFF_LAST_VERSION = 199;
constexpr std::uint64_t FFF_ENTRY_SIZE = 0x20;
constexpr std::uint64_t FFF_RECORD_OFFSET = 0x0C;
constexpr std::uint64_t FFF_RECORD_LENGTH = 0x10;
constexpr std::uint16_t FFF_CAMERA_INFO = 0x20;
constexpr std::uint16_t FFF_GPS_INFO = 0x2B;
constexpr std::uint64_t FFF_GPS_VALID = 0x00;
constexpr std::uint64_t FFF_GPS_LATITUDE = 0x10;
constexpr std::uint64_t FFF_GPS_LONGITUDE = 0x18;
constexpr int COORDINATE_DIGITS = 6;
// A longer field is still reported as a fact, but without its text.
constexpr std::size_t MAX_TEXT_SIZE = 96;
// Records that hold measurements, pixels and palettes, never a name or a place.
constexpr std::uint16_t FFF_PLAIN_RECORDS[] = {0x01, 0x05, 0x06, 0x21, 0x22, 0x2A, 0x2C, 0x2E};

// Offsets count from the start of the camera record, not of the block.
struct text_field {
    std::uint64_t offset;
    std::uint64_t size;
    const char *name;
    fact_kind what;
};

constexpr text_field CAMERA_INFO_FIELDS[] = {
    {0xD4, 32, "camera_model", fact_kind::device},
    {0x104, 16, "camera_serial_number", fact_kind::serial},
    {0x114, 16, "camera_software", fact_kind::device},
    {0x170, 32, "lens_model", fact_kind::device},
    {0x1A0, 16, "lens_serial_number", fact_kind::serial},
    {0x1EC, 16, "filter_model", fact_kind::device},
    {0x21C, 32, "filter_serial_number", fact_kind::serial},
};

// The joined chunks, and where each piece lies in the file.
struct joined_block {
    // The block as parsers see it, without the segment and chunk headers that separate its pieces
    // in the file.
    std::vector<std::uint8_t> bytes;
    struct piece {
        std::uint64_t start; // in `bytes`
        std::uint64_t size;
        std::uint64_t file_offset;
    };
    // Kept in block order, each starting where the one before it ends.
    std::vector<piece> pieces;

    // With pieces {0, 100, file 1000} and {100, 50, file 1200}, block offset 120 lies 20 into the
    // second piece and gives 1220. An offset outside the pieces falls back to the first piece's
    // place, so a fact still points into the record.
    std::uint64_t file_offset_of(std::uint64_t at) const
    {
        for (const piece &p : pieces) {
            if (at >= p.start && at - p.start < p.size)
                return p.file_offset + (at - p.start);
        }
        return pieces.empty() ? 0 : pieces.front().file_offset;
    }

    // The file's ranges that hold [at, at + size) of the block, to be
    // filled with `fill`.
    std::vector<file_blank> file_ranges(std::uint64_t at, std::uint64_t size, std::uint8_t fill,
                                        fact_kind what) const
    {
        std::vector<file_blank> out;
        for (const piece &p : pieces) {
            // A range that crosses a piece boundary is cut there, so the headers between pieces
            // are left alone. With pieces {0, 100, file 1000} and {100, 50, file 1200}, 20 bytes
            // at 90 become 10 at 1090 and 10 at 1200. Pieces that do not overlap the range add
            // nothing.
            const std::uint64_t from = std::max(at, p.start);
            const std::uint64_t to = std::min(at + size, p.start + p.size);
            if (from < to)
                out.push_back({p.file_offset + (from - p.start), to - from, fill, what});
        }
        return out;
    }
};

// The segment's size includes its header. One too short to hold a header gives an empty span,
// which the size tests of the callers then turn away instead of the subtraction wrapping round.
byte_span payload_of(byte_span file, const app_segment &s)
{
    return s.size < velmora::JPEG_SEGMENT_HEADER_SIZE
               ? byte_span{}
               : file.subspan(s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE,
                              s.size - velmora::JPEG_SEGMENT_HEADER_SIZE);
}

bool is_flir_chunk(byte_span file, const app_segment &s)
{
    const byte_span payload = payload_of(file, s);
    // The size test also covers later reads: join_flir_chunks takes bytes 6 and 7 and skips eight
    // bytes without checking again.
    return s.code == velmora::JPEG_APP1 && payload.size() >= FLIR_CHUNK_HEADER &&
           velmora::holds_text_at(payload, 0, FLIR_IDENTIFIER);
}

// The chunks joined by their numbers; nothing when one is missing, repeated
// or counted otherwise than the rest.
std::optional<joined_block> join_flir_chunks(byte_span file, std::span<const app_segment> segments,
                                             const std::vector<std::size_t> &chunks)
{
    // The last chunk's number counts from 0, so a stored 3 means four chunks. `chunks` must not be
    // empty, as the first one sets the total that the others have to agree with.
    const std::size_t total = std::size_t{payload_of(file, segments[chunks.front()])[FLIR_LAST_CHUNK]} + 1;
    if (chunks.size() != total)
        return std::nullopt;
    // There are as many chunks as slots, and a number out of range or already taken is refused, so
    // after the loop every slot is filled and can be dereferenced.
    std::vector<std::optional<std::size_t>> by_number(total);
    for (const std::size_t i : chunks) {
        const byte_span payload = payload_of(file, segments[i]);
        const std::size_t number = payload[FLIR_CHUNK_NUMBER];
        if (std::size_t{payload[FLIR_LAST_CHUNK]} + 1 != total || number >= total || by_number[number])
            return std::nullopt;
        by_number[number] = i;
    }
    joined_block block;
    for (const auto &i : by_number) {
        const byte_span data = payload_of(file, segments[*i]).subspan(FLIR_CHUNK_HEADER);
        // The piece is recorded before its bytes are appended, since the block's size at that
        // moment is the piece's start.
        block.pieces.push_back({block.bytes.size(), data.size(),
                                segments[*i].pos + velmora::JPEG_SEGMENT_HEADER_SIZE + FLIR_CHUNK_HEADER});
        block.bytes.insert(block.bytes.end(), data.begin(), data.end());
    }
    return block;
}

// A fixed-size field: its text ends at the first NUL.
byte_span up_to_nul(byte_span field)
{
    // A field filled to its end has no NUL; find then returns the end and the whole field is kept.
    const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
    return field.first(static_cast<std::size_t>(nul - field.begin()));
}

// The most significant byte is at `at` in big-endian data and at `at + 7` otherwise; it is shifted
// by 56, the next by 48, and so on. The bits are then copied into the double, as a pointer cast
// would break the aliasing rules. The caller must have checked that eight bytes are there.
double read_double(byte_span bytes, std::uint64_t at, bool big_endian)
{
    std::uint64_t bits = 0;
    for (std::uint64_t i = 0; i < 8; ++i)
        bits |= std::uint64_t{bytes[at + (big_endian ? i : 7 - i)]} << (8 * (7 - i));
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string coordinates(byte_span record, bool big_endian)
{
    // Both doubles need 0x18 + 8 = 32 bytes, and the size is tested before the valid word is read.
    // An empty result only leaves the fact without text; record_facts reports and blanks the
    // position all the same.
    if (record.size() < FFF_GPS_LONGITUDE + 8 || velmora::read_u32(record, FFF_GPS_VALID, big_endian) != 1)
        return {};
    // Written without the locale's say in the decimal point.
    std::string text;
    for (const std::uint64_t at : {FFF_GPS_LATITUDE, FFF_GPS_LONGITUDE}) {
        // Fixed notation writes every digit before the point, so a damaged double such as 1e300
        // does not fit. to_chars then returns an error and the whole text is dropped, not cut
        // short.
        char number[32];
        const auto written =
            std::to_chars(number, number + sizeof number, read_double(record, at, big_endian),
                          std::chars_format::fixed, COORDINATE_DIGITS);
        if (written.ec != std::errc{})
            return {};
        text += (text.empty() ? "" : ", ") + std::string(number, written.ptr);
    }
    return text;
}

// The facts of one FFF record of `type` at `at` of the block.
void record_facts(vendor_record &out, const joined_block &block, std::uint16_t type, std::uint64_t at,
                  std::uint64_t size, bool big_endian)
{
    const byte_span record = byte_span(block.bytes).subspan(at, size);
    const std::uint64_t file_at = block.file_offset_of(at);
    if (type == FFF_GPS_INFO) {
        // A record of zeros gives no fact, so a position that has already been blanked is not
        // reported again.
        if (std::any_of(record.begin(), record.end(), [](std::uint8_t b) { return b != 0; }))
            out.facts.push_back({"flir.gps", fact_kind::position, file_at, coordinates(record, big_endian)});
        // The whole record is zeroed, not just the two coordinates, which also clears the valid
        // word that coordinates() asks for.
        const auto ranges = block.file_ranges(at, size, 0, fact_kind::position);
        out.blanks.insert(out.blanks.end(), ranges.begin(), ranges.end());
        return;
    }
    if (type == FFF_CAMERA_INFO) {
        for (const text_field &f : CAMERA_INFO_FIELDS) {
            // The range is tested first, so that the first byte is read only when the field lies
            // inside the record. A short record thus gives just the fields it holds, and a field
            // starting with NUL counts as empty.
            if (!fits(record.size(), f.offset, f.size) || record[f.offset] == 0)
                continue;
            out.facts.push_back({std::string("flir.") + f.name, f.what, block.file_offset_of(at + f.offset),
                                 report_text(up_to_nul(record.subspan(f.offset, f.size)))});
        }
        return;
    }
    // A type that is not known to be plain is reported by number, so type 0x30 appears as
    // flir.record48. Adding a type to the plain list silences it.
    if (std::find(std::begin(FFF_PLAIN_RECORDS), std::end(FFF_PLAIN_RECORDS), type) ==
        std::end(FFF_PLAIN_RECORDS))
        out.facts.push_back({"flir.record" + std::to_string(type), fact_kind::vendor, file_at});
}

// The record of the FLIR chunks, read as far as its layout is known.
vendor_record read_flir(byte_span file, std::span<const app_segment> segments,
                        std::vector<std::size_t> chunks)
{
    vendor_record out;
    out.segments = chunks;
    const auto block = join_flir_chunks(file, segments, chunks);
    const std::uint64_t first = segments[chunks.front()].pos;
    // With at least 0x40 bytes in the block, the header reads below, the last of which ends at
    // 0x20, need no checks of their own.
    if (!block || block->bytes.size() < FFF_HEADER_SIZE) {
        out.facts.push_back({"flir", fact_kind::vendor, first});
        return out;
    }
    const byte_span fff = block->bytes;
    bool big_endian = true;
    // Big-endian is tried first and little-endian is the fallback. The version is tested again
    // below because the fallback may not fit either.
    const auto version_fits = [&](bool be) {
        const std::uint32_t v = velmora::read_u32(fff, FFF_VERSION, be);
        return v >= FFF_FIRST_VERSION && v <= FFF_LAST_VERSION;
    };
    if (!version_fits(true))
        big_endian = false;
    const std::uint64_t directory = velmora::read_u32(fff, FFF_DIRECTORY, big_endian);
    const std::uint64_t entries = velmora::read_u32(fff, FFF_ENTRIES, big_endian);
    // Both factors are held in 64 bits: the entry count comes from a 32-bit field, so multiplying
    // by 32 cannot overflow before the range is tested.
    if (!version_fits(big_endian) || !fits(fff.size(), directory, entries * FFF_ENTRY_SIZE)) {
        out.facts.push_back({"flir", fact_kind::vendor, first});
        return out;
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = directory + i * FFF_ENTRY_SIZE;
        const std::uint16_t type = velmora::read_u16(fff, entry, big_endian);
        if (type == 0)
            continue;
        const std::uint64_t at = velmora::read_u32(fff, entry + FFF_RECORD_OFFSET, big_endian);
        const std::uint64_t size = velmora::read_u32(fff, entry + FFF_RECORD_LENGTH, big_endian);
        // One entry pointing outside the block does not end the walk. It is reported at the first
        // chunk, having no usable place of its own, and the remaining entries are still read.
        if (!fits(fff.size(), at, size)) {
            out.facts.push_back({"flir.record" + std::to_string(type), fact_kind::vendor, first});
            continue;
        }
        record_facts(out, *block, type, at, size, big_endian);
    }
    return out;
}

// A camera's heap of records in APP0: "II" or "MM", the header's length,
// "HEAPJPGM"; the heap's last four bytes place its directory, whose entries
// of ten bytes give a tag, a size and an offset, or hold the value.
constexpr std::uint8_t JPEG_APP0 = 0xE0;
constexpr std::string_view CIFF_SIGNATURE = "HEAPJPGM";
constexpr std::uint64_t CIFF_SIGNATURE_AT = 6;
constexpr std::uint64_t CIFF_ENTRY_SIZE = 10;
// The top two bits of a tag are flags and the lower 14 identify it. Bits 11 to 13, taken as (tag
// >> 8) & 0x38, give the type: 0x300A gives 0x30, a nested heap, while 0x080A gives 0x08, a plain
// value.
constexpr std::uint16_t CIFF_VALUE_IN_ENTRY = 0x4000;
constexpr std::uint16_t CIFF_BAD_ENTRY = 0x8000;
constexpr std::uint16_t CIFF_TAG_ID = 0x3FFF;
constexpr std::uint16_t CIFF_TYPE_HEAP_A = 0x28;
constexpr std::uint16_t CIFF_TYPE_HEAP_B = 0x30;
// Bounds the recursion, since an entry may point back at a heap that encloses it.
constexpr int CIFF_MAX_DEPTH = 8;

constexpr struct {
    std::uint16_t id;
    const char *name;
    fact_kind what;
} CIFF_TAGS[] = {
    {0x080A, "make_model", fact_kind::device},
    {0x080B, "firmware", fact_kind::device},
    {0x0810, "owner_name", fact_kind::serial},
    {0x180B, "serial_number", fact_kind::serial},
};

// The heap [start, start + size) of `block`, `base` its place in the file.
// False when it cannot be walked in full.
bool read_ciff_heap(vendor_record &out, byte_span block, std::uint64_t start, std::uint64_t size,
                    bool big_endian, std::uint64_t base, int depth)
{
    if (depth > CIFF_MAX_DEPTH || size < 4 || !fits(block.size(), start, size))
        return false;
    // The directory's place is relative to the heap's start. For a heap at 26 of 1000 bytes the
    // last four bytes are at 1022, and a value of 900 there puts the directory at 926.
    const std::uint64_t directory = start + velmora::read_u32(block, start + size - 4, big_endian);
    if (!fits(block.size(), directory, 2))
        return false;
    const std::uint64_t count = velmora::read_u16(block, directory, big_endian);
    if (!fits(block.size(), directory + 2, count * CIFF_ENTRY_SIZE))
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = directory + 2 + i * CIFF_ENTRY_SIZE;
        const std::uint16_t tag = velmora::read_u16(block, entry, big_endian);
        if (tag & CIFF_BAD_ENTRY)
            return false;
        const bool in_entry = (tag & CIFF_VALUE_IN_ENTRY) != 0;
        const std::uint16_t type = (tag >> 8) & 0x38;
        // A value held in the entry takes the eight bytes after the tag, where the size and the
        // offset would otherwise stand.
        const std::uint64_t value_size = in_entry ? 8 : velmora::read_u32(block, entry + 2, big_endian);
        const std::uint64_t value_at =
            in_entry ? entry + 2 : start + velmora::read_u32(block, entry + 6, big_endian);
        if (!fits(block.size(), value_at, value_size))
            return false;
        // A nested heap is walked in the same block with the same `base`, so its facts get right
        // file offsets. Its own start becomes the origin for the offsets inside it.
        if ((type == CIFF_TYPE_HEAP_A || type == CIFF_TYPE_HEAP_B) && !in_entry) {
            if (!read_ciff_heap(out, block, value_at, value_size, big_endian, base, depth + 1))
                return false;
            continue;
        }
        for (const auto &t : CIFF_TAGS) {
            // The flag bits are masked off, so a tag matches whether its value is in the entry or
            // elsewhere in the heap. The fact for 0x180B is given without text.
            if (t.id == (tag & CIFF_TAG_ID))
                out.facts.push_back(
                    {std::string("ciff.") + t.name, t.what, base + value_at,
                     t.id == 0x180B ? std::string() : report_text(block.subspan(value_at, value_size))});
        }
    }
    return true;
}

bool is_ciff(byte_span file, const app_segment &s)
{
    const byte_span payload = payload_of(file, s);
    return s.code == JPEG_APP0 && velmora::holds_text_at(payload, CIFF_SIGNATURE_AT, CIFF_SIGNATURE) &&
           (velmora::holds_text_at(payload, 0, "II") || velmora::holds_text_at(payload, 0, "MM"));
}

vendor_record read_ciff(byte_span file, std::span<const app_segment> segments, std::size_t index)
{
    vendor_record out;
    out.segments = {index};
    const byte_span payload = payload_of(file, segments[index]);
    // is_ciff must have accepted the segment: its signature match at offset 6 means that the byte
    // order mark and the header length before it are present.
    const bool big_endian = payload[0] == 'M';
    const std::uint64_t header = velmora::read_u32(payload, 2, big_endian);
    const std::uint64_t base = segments[index].pos + velmora::JPEG_SEGMENT_HEADER_SIZE;
    // The heap runs from the end of the header to the end of the payload. If the walk fails
    // midway, the facts gathered so far are replaced by one for the whole segment.
    if (header > payload.size() ||
        !read_ciff_heap(out, payload, header, payload.size() - header, big_endian, base, 0)) {
        out.facts.clear();
        out.facts.push_back({"ciff", fact_kind::vendor, segments[index].pos});
    }
    return out;
}

constexpr std::uint8_t JPEG_APP5 = 0xE5;

// JUMBF boxes in APP11: "JP", the box's instance, the segment's number in
// its sequence from 1, then the box's header and, chunk by chunk, its body.
constexpr std::uint8_t JPEG_APP11 = 0xEB;
constexpr std::string_view JUMBF_MARK = "JP";
constexpr std::uint64_t JUMBF_SEQUENCE = 4;
constexpr std::uint64_t JUMBF_BOX = 8;
// Eight bytes up to the box and the eight of the shortest box header.
constexpr std::uint64_t JUMBF_MIN_PAYLOAD = 16;
constexpr std::uint64_t BOX_HEADER = 8;
constexpr std::uint64_t BOX_LARGE_HEADER = 16;
constexpr int BOX_MAX_DEPTH = 16;
constexpr int JSON_MAX_DEPTH = 64;
constexpr std::size_t JSON_MAX_KEY = 64;
// A JSON value blanked in place: a zero and spaces still parse.
constexpr std::uint8_t JSON_BLANK_FIRST = '0';
constexpr std::uint8_t JSON_BLANK_REST = ' ';

bool is_jumbf(byte_span file, const app_segment &s)
{
    const byte_span payload = payload_of(file, s);
    return s.code == JPEG_APP11 && payload.size() >= JUMBF_MIN_PAYLOAD &&
           velmora::holds_text_at(payload, 0, JUMBF_MARK);
}

// A length field of 1 means that a 64-bit length follows the type, which makes the header 16 bytes
// long.
std::uint64_t jumbf_header_size(byte_span payload)
{
    return velmora::read_be32(payload, JUMBF_BOX) == 1 ? BOX_LARGE_HEADER : BOX_HEADER;
}

// A stored 0, meaning that the box runs to the end, is passed on as 0 for the caller to resolve. A
// 1 without room for the long form comes back as 1, which walk_boxes refuses as shorter than the
// header.
std::uint64_t box_length(byte_span bytes, std::uint64_t at)
{
    const std::uint32_t length = velmora::read_be32(bytes, at);
    if (length != 1 || !fits(bytes.size(), at, BOX_LARGE_HEADER))
        return length;
    return std::uint64_t{velmora::read_be32(bytes, at + 8)} << 32 | velmora::read_be32(bytes, at + 12);
}

// The segments of one box joined by their sequence numbers; nothing when
// one is missing or repeated, or the box's length disagrees.
std::optional<joined_block> join_jumbf(byte_span file, std::span<const app_segment> segments,
                                       const std::vector<std::size_t> &parts)
{
    // Sequence numbers start at 1, so number n goes to slot n - 1. As many parts as slots and no
    // repeats means that every slot is filled.
    std::vector<std::optional<std::size_t>> by_number(parts.size());
    for (const std::size_t i : parts) {
        const std::uint64_t n = velmora::read_be32(payload_of(file, segments[i]), JUMBF_SEQUENCE);
        if (n == 0 || n > parts.size() || by_number[n - 1])
            return std::nullopt;
        by_number[n - 1] = i;
    }
    const app_segment &first = segments[*by_number.front()];
    const byte_span head = payload_of(file, first);
    const std::uint64_t header = jumbf_header_size(head);
    if (head.size() < JUMBF_BOX + header)
        return std::nullopt;
    joined_block block;
    const std::uint64_t payload_at = first.pos + velmora::JPEG_SEGMENT_HEADER_SIZE;
    // Every segment repeats the box header, but the block keeps only the first copy. With an
    // 8-byte header, payloads of 108 and 58 bytes add 92 and 42 bytes of body, for a block of 8 +
    // 92 + 42 = 142.
    block.pieces.push_back({0, header, payload_at + JUMBF_BOX});
    block.bytes.assign(head.begin() + JUMBF_BOX,
                       head.begin() + static_cast<std::ptrdiff_t>(JUMBF_BOX + header));
    for (const auto &i : by_number) {
        const byte_span payload = payload_of(file, segments[*i]);
        if (payload.size() < JUMBF_BOX + header)
            return std::nullopt;
        const byte_span data = payload.subspan(JUMBF_BOX + header);
        block.pieces.push_back({block.bytes.size(), data.size(),
                                segments[*i].pos + velmora::JPEG_SEGMENT_HEADER_SIZE + JUMBF_BOX + header});
        block.bytes.insert(block.bytes.end(), data.begin(), data.end());
    }
    // The header must state exactly the joined size, so a lost last segment shows up here. A
    // length of 0 is refused too, as the block is not empty.
    if (box_length(block.bytes, 0) != block.bytes.size())
        return std::nullopt;
    return block;
}

// A JSON text walked for its keys: a key that means a position, a place or
// a device is a fact, and its value is blanked whole.
struct json_walk {
    vendor_record &out;
    const joined_block &block;
    // Starts at the block's first byte and ends with the JSON box, so that `at` is a block offset
    // and can be mapped to the file directly.
    byte_span text;
    std::uint64_t at;

    void skip_space()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }

    // Expects `at` on the opening quote and leaves it just past the closing one. After a failure
    // `at` has no useful value, and the callers stop at once.
    bool string()
    {
        if (at >= text.size() || text[at] != '"')
            return false;
        for (++at; at < text.size(); ++at) {
            if (text[at] == '"') {
                ++at;
                return true;
            }
            if (text[at] < 0x20)
                return false;
            // The character after a backslash is stepped over, so that an escaped quote does not
            // end the string.
            if (text[at] == '\\')
                ++at;
        }
        return false;
    }

    // Moves `at` past one value of any sort. `judged` is false inside a value that is already to
    // be blanked whole, so that keys nested in it do not add facts and blanks of their own.
    bool value(int depth, bool judged)
    {
        skip_space();
        if (at >= text.size() || depth > JSON_MAX_DEPTH)
            return false;
        const std::uint8_t c = text[at];
        if (c == '"')
            return string();
        if (c == '{' || c == '[')
            return container(depth, judged);
        // Numbers, true, false and null are taken as a run of characters without checking their
        // grammar, since only the end of the value matters. An empty run means that no value is
        // here.
        const std::uint64_t start = at;
        while (at < text.size() &&
               (std::isalnum(text[at]) || text[at] == '-' || text[at] == '+' || text[at] == '.'))
            ++at;
        return at > start;
    }

    bool container(int depth, bool judged)
    {
        const bool object = text[at] == '{';
        const std::uint8_t close = object ? '}' : ']';
        ++at;
        skip_space();
        // The empty container is settled before the loop, because the loop demands an element each
        // time round; [1,] therefore fails.
        if (at < text.size() && text[at] == close) {
            ++at;
            return true;
        }
        while (true) {
            if (object && !member(depth, judged))
                return false;
            if (!object && !value(depth + 1, judged))
                return false;
            skip_space();
            if (at >= text.size())
                return false;
            if (text[at] == close) {
                ++at;
                return true;
            }
            if (text[at] != ',')
                return false;
            ++at;
        }
    }

    bool member(int depth, bool judged)
    {
        skip_space();
        const std::uint64_t key_at = at;
        if (!string())
            return false;
        // The quotes are left out: a key read from 10 to 15 has three characters, starting at 11.
        // Escapes stay as written, which keeps key.size() equal to the bytes to blank.
        const std::string key = text_of(text.subspan(key_at + 1, at - key_at - 2));
        skip_space();
        if (at >= text.size() || text[at] != ':')
            return false;
        ++at;
        skip_space();
        const std::uint64_t value_at = at;
        fact_kind what = fact_kind::vendor;
        const auto meaning = judged ? meaning_of_name(key) : std::nullopt;
        if (meaning)
            what = *meaning;
        // The value is walked even when it is to be blanked, as this is how its end is found.
        if (!value(depth + 1, judged && !meaning))
            return false;
        if (meaning) {
            const byte_span v = text.subspan(value_at, at - value_at);
            const bool quoted = v.size() >= 2 && v.front() == '"';
            out.facts.push_back({"jumbf.json." + key.substr(0, JSON_MAX_KEY), what,
                                 block.file_offset_of(key_at),
                                 quoted ? report_text(v.subspan(1, v.size() - 2))
                                 : v.front() == '{' || v.front() == '[' ? std::string()
                                                                        : report_text(v)});
            // The key goes with its value, so that no reader names it.
            using piece = std::tuple<std::uint64_t, std::uint64_t, decltype(JSON_BLANK_REST)>;
            // The quotes, the colon and the length all stay, so {"lat":12.5} becomes {"   ":0   }
            // and still parses, and the lengths of the enclosing boxes stay true. An object or
            // array likewise shrinks to a zero and spaces. For a one-byte value the last piece is
            // empty and adds no range.
            for (const auto &[from, size, fill] :
                 {piece{key_at + 1, key.size(), JSON_BLANK_REST}, piece{value_at, 1, JSON_BLANK_FIRST},
                  piece{value_at + 1, v.size() - 1, JSON_BLANK_REST}}) {
                const auto ranges = block.file_ranges(from, size, fill, what);
                out.blanks.insert(out.blanks.end(), ranges.begin(), ranges.end());
            }
        }
        return true;
    }
};

// The boxes [at, end) of the block; false when they cannot be walked.
bool walk_boxes(vendor_record &out, const joined_block &block, std::uint64_t at, std::uint64_t end, int depth)
{
    const byte_span bytes = block.bytes;
    if (depth > BOX_MAX_DEPTH)
        return false;
    while (at < end) {
        if (!fits(end, at, BOX_HEADER))
            return false;
        const std::uint64_t header = velmora::read_be32(bytes, at) == 1 ? BOX_LARGE_HEADER : BOX_HEADER;
        std::uint64_t length = box_length(bytes, at);
        if (length == 0)
            length = end - at;
        // Refusing a length below the header's also makes sure that each round moves `at` forward,
        // so the loop ends.
        if (length < header || !fits(end, at, length))
            return false;
        const std::string type = text_of(bytes.subspan(at + 4, 4));
        const std::uint64_t body = at + header;
        const std::uint64_t body_end = at + length;
        if (type == "jumb") {
            if (!walk_boxes(out, block, body, body_end, depth + 1))
                return false;
        } else if (type == "json") {
            // The text is cut at the end of the body but not at its start, which keeps block
            // offsets valid. When the walk fails, what it found before stays and a fact for the
            // whole box is added, and the walk goes on with the next box.
            json_walk walk{out, block, bytes.first(body_end), body};
            if (!walk.value(0, true))
                out.facts.push_back({"jumbf.json", fact_kind::vendor, block.file_offset_of(at)});
        } else if (type != "jumd" && type != "free" && type != "skip") {
            // CBOR, embedded files and others: not read here.
            out.facts.push_back({"jumbf." + report_text(bytes.subspan(at + 4, 4)), fact_kind::vendor,
                                 block.file_offset_of(at)});
        }
        at = body_end;
    }
    return true;
}

// Groups the segments by the four type bytes of their box header, in order of first appearance,
// and makes one record from each group. Sequence numbers are left to join_jumbf, so segments may
// come in any order.
std::vector<vendor_record> read_jumbf(byte_span file, std::span<const app_segment> segments)
{
    // A box's segments share its type, as readers join them.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> boxes;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!is_jumbf(file, segments[i]))
            continue;
        const byte_span payload = payload_of(file, segments[i]);
        const std::string type = text_of(payload.subspan(JUMBF_BOX + 4, 4));
        auto it = std::find_if(boxes.begin(), boxes.end(), [&](const auto &b) { return b.first == type; });
        if (it == boxes.end())
            it = boxes.insert(boxes.end(), {type, {}});
        it->second.push_back(i);
    }
    std::vector<vendor_record> records;
    for (const auto &[type, parts] : boxes) {
        vendor_record out;
        out.segments = parts;
        const auto block = join_jumbf(file, segments, parts);
        if (!block || !walk_boxes(out, *block, 0, block->bytes.size(), 0)) {
            // Blanks go along with the facts: once the boxes fail to add up, the ranges worked out
            // from them cannot be relied on.
            out.facts.clear();
            out.blanks.clear();
            out.facts.push_back({"jumbf", fact_kind::vendor, segments[parts.front()].pos});
        }
        records.push_back(std::move(out));
    }
    return records;
}

} // namespace

// Copies the bytes as they are, NULs included, so the result has exactly the size of the field.
std::string text_of(byte_span field)
{
    return {reinterpret_cast<const char *>(field.data()), field.size()};
}

// Gives text fit for a report, or nothing when the field is too long or has a byte outside
// printable ASCII. Runs of NULs between words become one space and those at either end vanish, so
// "AB\0C5\0\0" gives "AB C5".
std::string report_text(byte_span field)
{
    if (field.size() > MAX_TEXT_SIZE)
        return {};
    std::string text;
    for (const std::uint8_t b : field) {
        if (b == 0) {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
            continue;
        }
        if (b < 0x20 || b >= 0x7F)
            return {};
        text += static_cast<char>(b);
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::vector<vendor_record> read_vendor_records(byte_span file, std::span<const app_segment> segments)
{
    std::vector<vendor_record> records;
    std::vector<std::size_t> flir;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (is_flir_chunk(file, segments[i]))
            flir.push_back(i);
    }
    // read_flir takes the first chunk without looking, so it must not be called with an empty
    // list.
    if (!flir.empty())
        records.push_back(read_flir(file, segments, std::move(flir)));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (is_ciff(file, segments[i]))
            records.push_back(read_ciff(file, segments, i));
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].code != JPEG_APP5)
            continue;
        // read_rmeta is handed only the payload and its place in the file, so the segment's index
        // is filled in here.
        if (auto r = read_rmeta(payload_of(file, segments[i]),
                                segments[i].pos + velmora::JPEG_SEGMENT_HEADER_SIZE)) {
            r->segments = {i};
            records.push_back(std::move(*r));
        }
    }
    for (vendor_record &r : read_jumbf(file, segments))
        records.push_back(std::move(r));
    return records;
}

} // namespace privacy
