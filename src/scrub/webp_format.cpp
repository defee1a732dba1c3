/*
 * Splits a WebP file into its RIFF chunks and, from that list, reports what the metadata gives
 * away, builds a copy with parts of it removed, or hands out the EXIF block. Checking, scrubbing
 * and the EXIF lookup each begin with walk_webp, whose bounds checks the later steps rely on. A
 * scrub appends chunk after chunk to one byte vector; a shared job records whether EXIF or XMP was
 * kept. Only after the last chunk can the VP8X flags and the RIFF size be set, and data after the
 * RIFF file is added later still, so the size leaves it out.
 */
#include "webp_format.h"

#include "exif_facts.h"
#include "xmp_filter.h"

#include "jpeg_scan.h"
#include "tiff.h"
#include "velmora_exif.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;

constexpr std::uint64_t RIFF_HEADER_SIZE = 12; // "RIFF", the size, "WEBP"
constexpr std::uint64_t RIFF_SIZE_AT = 4;
constexpr std::uint64_t RIFF_SIZE_BASE = 8; // the size counts from "WEBP" on
constexpr std::uint64_t CHUNK_HEADER_SIZE = 8;
constexpr std::uint64_t FOURCC_SIZE = 4;
constexpr std::uint64_t VP8X_FLAGS_SIZE = 1;
constexpr std::uint64_t ANMF_HEADER_SIZE = 16; // position, size, duration and flags of a frame
constexpr std::uint64_t MAX_RIFF_SIZE = UINT32_MAX;
constexpr std::uint8_t FLAG_EXIF = 0x08;
constexpr std::uint8_t FLAG_XMP = 0x04;
// How long a text may be to be shown as a fact's value.
constexpr std::uint32_t MAX_VALUE_TEXT = 64;

// The length is given because the text holds NULs: built from the bare literal, the view would end
// after four characters.
constexpr std::string_view EXIF_PREFIX{"Exif\0\0", 6};

// The role decides a chunk's treatment: picture chunks are copied as they are, a frame holds
// chunks of its own, and unknown ones are reported as vendor data and go when the mode removes
// that kind.
enum class chunk_role { picture, vp8x, frame, exif, xmp, unknown };

struct chunk {
    std::uint64_t pos;  // its fourcc
    std::uint64_t size; // of the payload
    chunk_role role;

    std::uint64_t payload() const { return pos + CHUNK_HEADER_SIZE; }
};

// Compares the fourcc with each known one; the trailing spaces of "VP8 " and "XMP " are part of
// the name. A fourcc outside the table is not an error, it gives the unknown role.
chunk_role role_of(byte_span file, std::uint64_t pos)
{
    const struct {
        std::string_view fourcc;
        chunk_role role;
    } known[] = {
        {"VP8 ", chunk_role::picture}, {"VP8L", chunk_role::picture}, {"ALPH", chunk_role::picture},
        {"ANIM", chunk_role::picture}, {"ICCP", chunk_role::picture}, {"VP8X", chunk_role::vp8x},
        {"ANMF", chunk_role::frame},   {"EXIF", chunk_role::exif},    {"XMP ", chunk_role::xmp},
    };
    for (const auto &k : known) {
        if (velmora::holds_text_at(file, pos, k.fourcc))
            return k.role;
    }
    return chunk_role::unknown;
}

// The chunks from `begin` to `end`, each with its padding byte; nothing when
// one runs past `end`. A last chunk of odd size may go without its padding.
std::optional<std::vector<chunk>> walk_chunks(byte_span file, std::uint64_t begin, std::uint64_t end)
{
    std::vector<chunk> chunks;
    std::uint64_t p = begin;
    while (p < end) {
        // Header and payload are checked apart, since the size may be read only once the header is
        // known to lie before `end`. The 32-bit size is widened to 64 bits, so a huge value fails
        // the second check instead of wrapping round.
        if (!fits(end, p, CHUNK_HEADER_SIZE))
            return std::nullopt;
        const std::uint64_t size = velmora::read_u32(file, p + FOURCC_SIZE, false);
        if (!fits(end, p + CHUNK_HEADER_SIZE, size))
            return std::nullopt;
        chunks.push_back({p, size, role_of(file, p)});
        // The stored size leaves out the padding: a payload of 5 bytes advances by 8 + 5 + 1 = 14.
        // After an unpadded last chunk `p` ends one past `end`, which is why the loop tests for
        // less and not for equality.
        p += CHUNK_HEADER_SIZE + size + (size & 1);
    }
    return chunks;
}

struct webp_walk {
    std::vector<chunk> chunks;
    std::uint64_t riff_end; // what follows is outside the RIFF file
};

// Gives nothing unless the whole structure holds together. Callers count on two results of this:
// each listed chunk lies within the file, and each frame has its 16-byte header and inner chunks
// that walk, so they use a second walk of a frame without testing it.
std::optional<webp_walk> walk_webp(byte_span file)
{
    if (!webp_recognise(file) || file.size() < RIFF_HEADER_SIZE)
        return std::nullopt;
    // A stored size of 100 puts the end at 108. Sizes below 4 would end before "WEBP" does and are
    // refused, as is an end beyond the file; an end short of the file's is accepted and leaves a
    // trailer.
    const std::uint64_t riff_end =
        RIFF_SIZE_BASE + std::uint64_t{velmora::read_u32(file, RIFF_SIZE_AT, false)};
    if (riff_end < RIFF_HEADER_SIZE || riff_end > file.size())
        return std::nullopt;
    auto chunks = walk_chunks(file, RIFF_HEADER_SIZE, riff_end);
    if (!chunks)
        return std::nullopt;
    // A frame's own chunks must walk too: an unknown one among them is removed.
    for (const chunk &c : *chunks) {
        if (c.role == chunk_role::frame &&
            (c.size < ANMF_HEADER_SIZE ||
             !walk_chunks(file, c.payload() + ANMF_HEADER_SIZE, c.payload() + c.size)))
            return std::nullopt;
    }
    return webp_walk{std::move(*chunks), riff_end};
}

byte_span payload_of(byte_span file, const chunk &c)
{
    return file.subspan(c.payload(), c.size);
}

// Where the TIFF block of an EXIF chunk starts: some writers put the JPEG
// segment's identifier before it.
std::uint64_t exif_tiff_start(byte_span payload)
{
    return velmora::holds_text_at(payload, 0, EXIF_PREFIX) ? EXIF_PREFIX.size() : 0;
}

// Whether the finders can read the block: a header and an IFD0 within it.
bool exif_readable(byte_span tiff)
{
    const auto header = velmora::read_tiff_header(tiff, velmora::byte_order_rule::lenient);
    return header && velmora::read_ifd(tiff, header->ifd0_offset, header->big_endian);
}

// The text of the ASCII entry at `at`, when it is short.
std::string entry_text(byte_span tiff, std::uint64_t at)
{
    const auto header = velmora::read_tiff_header(tiff, velmora::byte_order_rule::lenient);
    // Taking a fixed-size first part of a shorter span is undefined, so the whole entry must be
    // known to lie in the block before it is cut out.
    if (!header || !fits(tiff.size(), at, velmora::IFD_ENTRY_SIZE))
        return {};
    const auto entry =
        velmora::decode_ifd_entry(tiff.subspan(at).first<velmora::IFD_ENTRY_SIZE>(), header->big_endian);
    constexpr std::uint16_t TIFF_TYPE_ASCII = 2;
    if (entry.type != TIFF_TYPE_ASCII || entry.count > MAX_VALUE_TEXT)
        return {};
    // One byte more than the longest accepted text, zeroed, so that a text of the full 64
    // characters still has a terminator.
    char text[MAX_VALUE_TEXT + 1] = {};
    velmora::read_ifd_string(tiff, entry.count, entry.value,
                             velmora::ifd_entry_field(tiff.subspan(at).first<velmora::IFD_ENTRY_SIZE>()),
                             text);
    return text;
}

// A chunk's name for the report. Bytes that are not visible ASCII, the space included, become
// underscores: "ab c" gives "ab_c". The caller must pass the position of a walked chunk, as the
// four bytes are read unchecked.
std::string fourcc_name(byte_span file, std::uint64_t pos)
{
    std::string name;
    for (std::uint64_t i = 0; i < FOURCC_SIZE; ++i) {
        const char c = static_cast<char>(file[pos + i]);
        name += c >= 0x21 && c <= 0x7E ? c : '_';
    }
    return name;
}

void exif_facts_of(byte_span file, const chunk &c, fact_list &facts)
{
    const byte_span payload = payload_of(file, c);
    const std::uint64_t start = exif_tiff_start(payload);
    const byte_span tiff = payload.subspan(start);
    const std::uint64_t tiff_at = c.payload() + start;
    if (!exif_readable(tiff)) {
        facts.push_back({"webp.exif", fact_kind::unchecked, c.payload()});
        return;
    }
    for (const exif_fact &f : find_exif_facts(tiff)) {
        // Offsets of blanks count from the TIFF block. With a chunk at 100, its payload starts at
        // 108 and, behind a 6-byte identifier, the block at 114; an entry at 10 is then reported
        // at 124.
        const std::uint64_t entry = f.blanks.empty() ? 0 : f.blanks.front().offset;
        // A position is reported without its value, so the report does not repeat where the photo
        // was taken.
        const std::string value =
            f.found.what == fact_kind::position ? std::string{} : entry_text(tiff, entry);
        facts.push_back({"webp.exif." + f.found.where, f.found.what, tiff_at + entry, value});
    }
}

void append(std::vector<std::uint8_t> &out, byte_span bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Lowest byte first, as RIFF stores its numbers: 0x0102 becomes 02 01 00 00.
void append_le32(std::vector<std::uint8_t> &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Overwrites four bytes that must already be there; it never grows the vector.
void write_le32(std::vector<std::uint8_t> &out, std::uint64_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A chunk of `fourcc` around `payload`, padded to an even size.
void append_chunk(std::vector<std::uint8_t> &out, byte_span fourcc, byte_span payload)
{
    append(out, fourcc);
    // The size field holds the payload's own length, while the padding byte counts only towards
    // what encloses the chunk.
    append_le32(out, static_cast<std::uint32_t>(payload.size()));
    append(out, payload);
    if (payload.size() % 2 != 0)
        out.push_back(0);
}

// Writes the chunk anew instead of copying its whole range, so a last chunk that lacked its
// padding gets it here and the copy may be one byte longer than the source.
void copy_chunk(std::vector<std::uint8_t> &out, byte_span file, const chunk &c)
{
    append_chunk(out, file.subspan(c.pos, FOURCC_SIZE), payload_of(file, c));
}

byte_span as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// What the chunk handlers share during one scrub. It refers to the caller's extras and copy, so it
// must not outlive them. The two kept flags say what the copy really holds, and the VP8X flags are
// set from them.
struct scrub_job {
    byte_span file;
    int mode;
    const strip_extras &extras;
    format_copy &copy;
    bool exif_kept = false;
    bool xmp_kept = false;
};

void scrub_exif(scrub_job &job, const chunk &c)
{
    const byte_span payload = payload_of(job.file, c);
    const std::uint64_t start = exif_tiff_start(payload);
    const byte_span tiff = payload.subspan(start);
    if (job.mode == EXIF_STRIP_ALL) {
        const auto orientation = exif_readable(tiff) ? exif_orientation(tiff) : std::nullopt;
        // Stripping everything still keeps a turned picture upright: a record with the orientation
        // alone takes the chunk's place. Orientation 1 means no turning and needs no record, and
        // the kept flag limits the copy to one such record.
        if (!job.exif_kept && orientation && *orientation != 1 && !job.extras.drop_orientation) {
            const std::vector<std::uint8_t> record = orientation_only_exif(*orientation);
            append_chunk(job.copy.bytes, as_bytes("EXIF"),
                         byte_span(record).subspan(sizeof velmora::EXIF_IDENTIFIER));
            job.exif_kept = true;
        }
        return;
    }
    if (!exif_readable(tiff)) {
        job.copy.notes.push_back("EXIF chunk could not be read: removed whole");
        return;
    }
    // Taken before the chunk is appended, while the vector's size is still the new chunk's start.
    // With 100 bytes written and a 6-byte identifier, the block begins at 100 + 8 + 6 = 114.
    // Blanking then works in place on the copy, so the source stays untouched and the chunk keeps
    // its length.
    const std::size_t at = job.copy.bytes.size() + CHUNK_HEADER_SIZE + start;
    copy_chunk(job.copy.bytes, job.file, c);
    blank_exif_facts(tiff, std::span<std::uint8_t>(job.copy.bytes).subspan(at, tiff.size()), job.mode);
    job.exif_kept = true;
}

void scrub_xmp(scrub_job &job, const chunk &c)
{
    if (job.mode == EXIF_STRIP_ALL)
        return;
    const xmp_result xmp = filter_xmp(payload_of(job.file, c), job.mode);
    if (!xmp.parsed) {
        job.copy.notes.push_back("XMP packet could not be parsed: removed whole");
        return;
    }
    // The filter fills in its packet only when it took something out; an unchanged packet has to
    // come from the file.
    if (xmp.changed)
        append_chunk(job.copy.bytes, as_bytes("XMP "), as_bytes(xmp.packet));
    else
        copy_chunk(job.copy.bytes, job.file, c);
    job.xmp_kept = true;
}

// A frame without the chunks that are not its picture's, when the mode
// removes what it cannot read.
void scrub_frame(scrub_job &job, const chunk &c)
{
    const auto inner = walk_chunks(job.file, c.payload() + ANMF_HEADER_SIZE, c.payload() + c.size);
    // Any role but picture counts as foreign here, EXIF, XMP and nested frames included.
    const bool foreign = std::any_of(inner->begin(), inner->end(),
                                     [](const chunk &i) { return i.role != chunk_role::picture; });
    if (!foreign || !mode_removes(job.mode, fact_kind::vendor)) {
        copy_chunk(job.copy.bytes, job.file, c);
        return;
    }
    // The frame is built on its own first, because its size field comes before its content and is
    // known only once the kept chunks are gathered.
    std::vector<std::uint8_t> frame;
    append(frame, job.file.subspan(c.payload(), ANMF_HEADER_SIZE));
    for (const chunk &i : *inner) {
        if (i.role == chunk_role::picture)
            copy_chunk(frame, job.file, i);
    }
    append_chunk(job.copy.bytes, as_bytes("ANMF"), frame);
    job.copy.notes.push_back("unknown chunks inside an animation frame: removed");
}

} // namespace

// Needs the first 12 bytes; the size between the two marks is not looked at.
bool webp_recognise(byte_span head)
{
    return velmora::holds_text_at(head, 0, "RIFF") && velmora::holds_text_at(head, RIFF_SIZE_BASE, "WEBP");
}

// Nothing means the file could not be walked, while an empty list means it was read and held
// nothing to report.
std::optional<fact_list> webp_check(byte_span file)
{
    const auto walk = walk_webp(file);
    if (!walk)
        return std::nullopt;
    fact_list facts;
    for (const chunk &c : walk->chunks) {
        switch (c.role) {
        case chunk_role::exif:
            exif_facts_of(file, c, facts);
            break;
        case chunk_role::xmp: {
            // Checking takes out nothing but reports each kind of property the filter knows. A
            // packet that fails to parse brings no facts, so it adds just the unchecked entry.
            const xmp_result xmp = filter_xmp(payload_of(file, c), CHECK_ONLY);
            if (!xmp.parsed)
                facts.push_back({"webp.xmp", fact_kind::unchecked, c.payload()});
            for (const fact &f : xmp.facts)
                facts.push_back({"webp." + f.where, f.what, c.payload(), f.value});
            break;
        }
        case chunk_role::frame: {
            const auto inner = walk_chunks(file, c.payload() + ANMF_HEADER_SIZE, c.payload() + c.size);
            for (const chunk &i : *inner) {
                if (i.role != chunk_role::picture)
                    facts.push_back(
                        {"webp.anmf.chunk." + fourcc_name(file, i.pos), fact_kind::vendor, i.pos});
            }
            break;
        }
        case chunk_role::unknown:
            facts.push_back({"webp.chunk." + fourcc_name(file, c.pos), fact_kind::vendor, c.pos});
            break;
        case chunk_role::picture:
        case chunk_role::vp8x:
            break;
        }
    }
    if (walk->riff_end < file.size())
        facts.push_back({"webp.trailer", fact_kind::vendor, walk->riff_end});
    return facts;
}

// A file that cannot be walked, or a copy too large for the RIFF size field, returns before
// `readable` is set. Callers must look at that flag before they use the bytes.
format_copy webp_scrub(byte_span file, int mode, const strip_extras &extras)
{
    format_copy copy;
    const auto walk = walk_webp(file);
    if (!walk)
        return copy;
    // Copies rarely outgrow their source: one block, never moved while it fills.
    copy.bytes.reserve(file.size());
    append(copy.bytes, file.first(RIFF_HEADER_SIZE));
    scrub_job job{file, mode, extras, copy};
    // Kept as an index, not a pointer, since the vector may still move if the copy outgrows its
    // reserve.
    std::optional<std::uint64_t> flags_at; // the VP8X flags in the copy
    for (const chunk &c : walk->chunks) {
        // Cases that end in `continue` have already written or dropped their chunk; those that end
        // in `break` reach the plain copy below the switch.
        switch (c.role) {
        case chunk_role::exif:
            scrub_exif(job, c);
            continue;
        case chunk_role::xmp:
            scrub_xmp(job, c);
            continue;
        case chunk_role::frame:
            scrub_frame(job, c);
            continue;
        case chunk_role::unknown:
            if (mode_removes(mode, fact_kind::vendor)) {
                copy.notes.push_back("unknown chunk " + fourcc_name(file, c.pos) + ": removed");
                continue;
            }
            break;
        case chunk_role::vp8x:
            // The chunk is not copied yet, so the current size is where its header will go. For a
            // VP8X chunk right after the RIFF header the flags land at 12 + 8 = 20. Only the first
            // one with a flags byte is remembered.
            if (!flags_at && c.size >= VP8X_FLAGS_SIZE)
                flags_at = copy.bytes.size() + CHUNK_HEADER_SIZE;
            break;
        case chunk_role::picture:
            break;
        }
        copy_chunk(copy.bytes, file, c);
    }
    if (flags_at) {
        // Clears both metadata bits, then sets those whose chunk was kept; the other bits stay.
        // Flags of 0x1C with EXIF removed and XMP kept become 0x10 | 0x04 = 0x14.
        std::uint8_t &flags = copy.bytes[*flags_at];
        flags = static_cast<std::uint8_t>((flags & ~(FLAG_EXIF | FLAG_XMP)) |
                                          (job.exif_kept ? FLAG_EXIF : 0) | (job.xmp_kept ? FLAG_XMP : 0));
    }
    // Must be measured before the trailer is appended, or the trailer would count as chunks. A
    // copy of 30 bytes stores 22.
    const std::uint64_t riff_size = copy.bytes.size() - RIFF_SIZE_BASE;
    if (riff_size > MAX_RIFF_SIZE)
        return {};
    write_le32(copy.bytes, RIFF_SIZE_AT, static_cast<std::uint32_t>(riff_size));
    if (walk->riff_end < file.size()) {
        if (mode_removes(mode, fact_kind::vendor))
            copy.notes.push_back("data after the RIFF file: removed");
        else
            append(copy.bytes, file.subspan(walk->riff_end));
    }
    copy.readable = true;
    return copy;
}

// Gives the first EXIF chunk's block without the JPEG identifier, and later ones are ignored. The
// block is not tested for being readable.
std::optional<exif_block> webp_exif(byte_span file)
{
    const auto walk = walk_webp(file);
    if (!walk)
        return std::nullopt;
    for (const chunk &c : walk->chunks) {
        if (c.role == chunk_role::exif) {
            const byte_span payload = payload_of(file, c);
            return exif_block{payload.subspan(exif_tiff_start(payload)), {}};
        }
    }
    return std::nullopt;
}

} // namespace privacy
