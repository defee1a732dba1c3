#include "jpeg_privacy.h"

#include "exif_facts.h"
#include "iptc_filter.h"
#include "mpf_index.h"
#include "vendor_records.h"
#include "xmp_filter.h"

#include "jpeg_scan.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace privacy {
namespace {

using velmora::byte_reader;
using velmora::byte_span;
using velmora::fits;

constexpr std::uint8_t JPEG_APP0 = 0xE0;
constexpr std::uint8_t JPEG_APP2 = 0xE2;
constexpr std::uint8_t JPEG_APP13 = 0xED;
constexpr std::uint8_t JPEG_APP14 = 0xEE;
constexpr std::uint8_t JPEG_APP15 = 0xEF;
constexpr std::uint8_t JPEG_COM = 0xFE;
constexpr std::uint64_t MAX_SEGMENT_PAYLOAD = 0xFFFF - 2;
constexpr std::uint8_t JPEG_FIRST_MARKER = 0xC0; // codes below are no segment's

constexpr std::string_view XMP_IDENTIFIER{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view XMP_EXTENSION_IDENTIFIER{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view ICC_IDENTIFIER{"ICC_PROFILE\0", 12};
constexpr std::string_view ADOBE_IDENTIFIER{"Adobe", 5};
constexpr std::string_view JFIF_IDENTIFIER{"JFIF\0", 5};
constexpr std::string_view JFXX_IDENTIFIER{"JFXX\0", 5};
// How the run names the blocks that it removes whole.
constexpr char XMP_LABEL[] = "XMP packet";
constexpr char PHOTOSHOP_LABEL[] = "Photoshop resources (IPTC)";

// Enough of a segment to tell what it is: marker, length field and the
// longest identifier looked for.
constexpr std::uint64_t SEGMENT_HEAD = velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_EXTENSION_IDENTIFIER.size();
// The copy's pieces wait until the pass ends, so that a copy that breaks off
// has written nothing, unless there are more of them than this or their own
// bytes come to more: then those before go out.
constexpr std::size_t PLANNED_PIECES = 4096;
constexpr std::uint64_t PLANNED_BYTES = 1 << 20;
// Extended XMP, makers' records and trailers are read whole up to this
// size, as much as a file the library loads whole can hold.
constexpr std::uint64_t LARGEST_HELD = velmora::FILE_SIZE_LIMIT;

// `look`: what decides how the picture is drawn.
enum class segment_role { exif, xmp, xmp_extension, photoshop, comment, look, mpf, other_app, structure };

bool starts_with(byte_span bytes, std::string_view prefix)
{
    return velmora::holds_text_at(bytes, 0, prefix);
}

// What a segment is, from its first bytes `head` (all of it, or SEGMENT_HEAD).
segment_role role_of(byte_span head, std::uint8_t code, std::uint64_t size)
{
    const byte_span payload = head.size() < velmora::JPEG_SEGMENT_HEADER_SIZE
                                  ? byte_span{}
                                  : head.subspan(velmora::JPEG_SEGMENT_HEADER_SIZE);
    if (code == velmora::JPEG_APP1) {
        if (velmora::jpeg_is_exif_segment(head, 0, code, static_cast<std::uint16_t>(size - 2)))
            return segment_role::exif;
        if (starts_with(payload, XMP_IDENTIFIER))
            return segment_role::xmp;
        if (starts_with(payload, XMP_EXTENSION_IDENTIFIER))
            return segment_role::xmp_extension;
        return segment_role::other_app;
    }
    if (code == JPEG_APP13)
        return starts_with(payload, std::string_view(reinterpret_cast<const char *>(PHOTOSHOP_IDENTIFIER),
                                                     sizeof PHOTOSHOP_IDENTIFIER))
                   ? segment_role::photoshop
                   : segment_role::other_app;
    if (code == JPEG_COM)
        return segment_role::comment;
    // Only JFIF's own segments decide the look; a camera's APP0 is its own.
    if (code == JPEG_APP0)
        return starts_with(payload, JFIF_IDENTIFIER) || starts_with(payload, JFXX_IDENTIFIER)
                   ? segment_role::look
                   : segment_role::other_app;
    if (code == JPEG_APP2 && is_mpf_payload(payload))
        return segment_role::mpf;
    if ((code == JPEG_APP2 && starts_with(payload, ICC_IDENTIFIER)) ||
        (code == JPEG_APP14 && starts_with(payload, ADOBE_IDENTIFIER)))
        return segment_role::look;
    if (code >= JPEG_APP0 && code <= JPEG_APP15)
        return segment_role::other_app;
    return segment_role::structure;
}

// A piece of the copy: bytes the pass wrote, or a range of the source.
struct copy_piece {
    bool written;       // from the pass's own bytes, else from the source
    std::uint64_t at;   // where it starts there
    std::uint64_t size; // how many bytes
};

struct segment {
    std::uint64_t pos;  // the marker's FF
    std::uint64_t size; // marker included
    std::uint8_t code;
    segment_role role;
};

// The next segment's marker from `p` on, or `end`: readers skip stray bytes
// between segments to it, and read the segments behind them. Nothing when a
// read fails.
std::optional<std::uint64_t> next_segment(byte_reader &file, std::uint64_t p, std::uint64_t end)
{
    while (fits(end, p, 2)) {
        const std::uint64_t n = std::min(end - p, velmora::READ_WINDOW_SIZE);
        const auto piece = file.bytes(p, n);
        if (!piece)
            return std::nullopt;
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            if ((*piece)[i] == velmora::JPEG_MARKER && (*piece)[i + 1] >= JPEG_FIRST_MARKER &&
                (*piece)[i + 1] != velmora::JPEG_MARKER)
                return p + i;
        }
        // The window's last byte is looked at again as the next one's first.
        p += n - 1;
    }
    return end;
}

// Where a walk of an image's segments stopped: at its scan, at an EOI before
// it, or where the image ends first (stray bytes with no marker behind them
// included).
enum class walk_stop { scan, eoi, end };

struct walk_end {
    std::uint64_t at;
    walk_stop stop;
};

// Walks the segments of the image from `begin` to `end` up to its scan,
// handing each to `visit`, which may read the file and returns false to
// stop. Nothing when a segment runs past the image, a read fails or `visit`
// stopped. Each marker is read by the library's segment reader, over a
// window whose file ends where the image does.
template <typename Visit>
std::optional<walk_end> walk_segments(byte_reader &file, std::uint64_t begin, std::uint64_t end,
                                      Visit &&visit)
{
    std::uint64_t p = begin + sizeof velmora::JPEG_SIGNATURE;
    while (true) {
        if (!fits(end, p, 2))
            return walk_end{p, walk_stop::end};
        const auto head = file.bytes(p, std::min(end - p, SEGMENT_HEAD));
        if (!head)
            return std::nullopt;
        const velmora::file_window window{*head, p, end};
        velmora::jpeg_marker marker = velmora::jpeg_read_marker(window, p);
        // Readers take a stray SOI as a marker without a length, and read
        // the segments behind it.
        if (marker.code == velmora::JPEG_SOI)
            marker = {velmora::jpeg_piece::standalone, marker.code, p, velmora::JPEG_MARKER_SIZE};
        segment s{p, marker.size, marker.code, segment_role::structure};
        switch (marker.piece) {
        case velmora::jpeg_piece::not_marker: {
            // Stray bytes stay out of the copy; with no marker behind them
            // they are the rest, as they are.
            const auto next = next_segment(file, p, end);
            if (!next)
                return std::nullopt;
            if (*next == end)
                return walk_end{p, walk_stop::end};
            p = *next;
            continue;
        }
        case velmora::jpeg_piece::scan:
            return walk_end{p, walk_stop::scan};
        case velmora::jpeg_piece::end:
            return walk_end{p, walk_stop::eoi};
        case velmora::jpeg_piece::file_end:
            return walk_end{p, walk_stop::end};
        case velmora::jpeg_piece::standalone:
            break;
        case velmora::jpeg_piece::segment:
            if (!marker.whole)
                return std::nullopt;
            s.role = role_of(head->first(std::min<std::uint64_t>(head->size(), s.size)), s.code, s.size);
            break;
        default: // a length below 2, or the image ends inside a marker
            return std::nullopt;
        }
        if (!visit(s))
            return std::nullopt;
        p += s.size;
    }
}

// Where the pass puts the copy: its own bytes and ranges of the source, in
// order, into `output`, or gathered in `gathered`, or, with neither, only
// measured. For `output` the pieces wait in `plan`.
struct copy_writer {
    byte_reader &file;
    velmora::output_file *output = nullptr;
    std::vector<std::uint8_t> *gathered = nullptr;
    std::vector<copy_piece> plan;
    std::vector<std::uint8_t> planned_bytes; // the plan's own bytes
    std::uint64_t size = 0;                  // the copy's length so far
    velmora::io_result failure;              // of a read or of the output
};

// Sends the planned pieces to the output; the pass's own bytes are lent,
// and so must go out before the plan is emptied.
bool send_plan(copy_writer &out)
{
    for (const copy_piece &piece : out.plan) {
        const velmora::io_result sent =
            piece.written ? out.output->lend(byte_span(out.planned_bytes).subspan(piece.at, piece.size))
                          : out.file.copy_to(*out.output, piece.at, piece.size);
        if (!sent) {
            out.failure = sent;
            return false;
        }
    }
    if (const velmora::io_result flushed = out.output->flush(); !flushed) {
        out.failure = flushed;
        return false;
    }
    out.plan.clear();
    out.planned_bytes.clear();
    return true;
}

bool planned_enough(const copy_writer &out)
{
    return out.plan.size() > PLANNED_PIECES || out.planned_bytes.size() > PLANNED_BYTES;
}

// The source's n bytes at pos, after what the copy holds.
bool keep(copy_writer &out, std::uint64_t pos, std::uint64_t n)
{
    if (n == 0)
        return true;
    out.size += n;
    if (out.gathered != nullptr) {
        const auto bytes = out.file.bytes(pos, n);
        if (!bytes)
            return false;
        out.gathered->insert(out.gathered->end(), bytes->begin(), bytes->end());
        return true;
    }
    if (out.output == nullptr)
        return true;
    if (!out.plan.empty() && !out.plan.back().written && out.plan.back().at + out.plan.back().size == pos)
        out.plan.back().size += n;
    else
        out.plan.push_back({false, pos, n});
    return !planned_enough(out) || send_plan(out);
}

bool write(copy_writer &out, byte_span bytes)
{
    if (bytes.empty())
        return true;
    out.size += bytes.size();
    std::vector<std::uint8_t> *to = out.gathered != nullptr ? out.gathered : &out.planned_bytes;
    if (out.gathered == nullptr && out.output == nullptr)
        return true;
    if (out.gathered == nullptr) {
        if (!out.plan.empty() && out.plan.back().written)
            out.plan.back().size += bytes.size();
        else
            out.plan.push_back({true, out.planned_bytes.size(), bytes.size()});
    }
    to->insert(to->end(), bytes.begin(), bytes.end());
    return out.gathered != nullptr || !planned_enough(out) || send_plan(out);
}

bool write_segment(copy_writer &out, std::uint8_t code, byte_span identifier, byte_span payload)
{
    const std::uint64_t length = 2 + identifier.size() + payload.size();
    const std::uint8_t head[] = {velmora::JPEG_MARKER, code, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
    return write(out, head) && write(out, identifier) && write(out, payload);
}

byte_span as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Where the main image's index sends each image in the copy, found by a
// first pass that only measures it.
struct index_patch {
    mpf_index index;
    std::vector<mpf_image> images;                               // in file order
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed; // their starts and sizes in the copy
    std::uint64_t main_size = 0;
    std::uint64_t mpf_at = 0; // the index segment's place in the copy
};

struct image_job {
    copy_writer &out;
    const jpeg_request &request;
    std::string prefix; // "" for the main image, "mpf.image2." for the others
    jpeg_outcome &outcome;
    bool main = false;                   // the image whose index is rewritten
    const index_patch *patch = nullptr;  // what the main image's index is given
    std::optional<std::uint64_t> mpf_at; // where its index segment landed in the copy
    bool drop_mpf = false;               // an index that cannot be read goes
};

bool checking(const image_job &job)
{
    return job.request.mode == CHECK_ONLY;
}

// The bytes of the segment, valid until the file is read again.
std::optional<byte_span> segment_bytes(image_job &job, const segment &s)
{
    return job.out.file.bytes(s.pos, s.size);
}

// Segments read whole and kept together, with where each lies in `bytes`.
struct held_segments {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> at;
};

// The segments read whole into memory; nothing when a read fails or they
// come to more than LARGEST_HELD.
std::optional<held_segments> hold(byte_reader &file, const std::vector<segment> &segments)
{
    held_segments held;
    for (const segment &s : segments) {
        if (held.bytes.size() + s.size > LARGEST_HELD)
            return std::nullopt;
        held.at.push_back(held.bytes.size());
        // A window at a time: a trailer is larger than one.
        for (std::uint64_t done = 0; done < s.size;) {
            const std::uint64_t n = std::min(s.size - done, velmora::READ_WINDOW_SIZE);
            const auto piece = file.bytes(s.pos + done, n);
            if (!piece)
                return std::nullopt;
            held.bytes.insert(held.bytes.end(), piece->begin(), piece->end());
            done += n;
        }
    }
    return held;
}

// Whether the image's extended XMP goes, after reporting what it holds.
// XMP splits a packet too large for one segment over extension chunks.
bool extension_goes(image_job &job, const std::vector<segment> &segments)
{
    if (segments.empty() || job.request.mode == EXIF_STRIP_ALL)
        return job.request.mode == EXIF_STRIP_ALL;
    const auto held = hold(job.out.file, segments);
    std::vector<xmp_extension_chunk> chunks;
    for (std::size_t i = 0; held && i < segments.size(); ++i) {
        const byte_span whole = byte_span(held->bytes).subspan(held->at[i], segments[i].size);
        chunks.push_back(
            {whole.subspan(velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_EXTENSION_IDENTIFIER.size()),
             segments[i].pos + velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_EXTENSION_IDENTIFIER.size()});
    }
    const xmp_result xmp = held ? filter_extended_xmp(chunks, job.request.mode) : xmp_result{};
    if (checking(job)) {
        if (!xmp.parsed)
            job.outcome.facts.push_back(
                {job.prefix + "xmp.extension", fact_kind::unchecked,
                 segments.front().pos + velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_EXTENSION_IDENTIFIER.size()});
        add_prefixed(job.outcome.facts, xmp.facts, job.prefix + "extension.");
        return false;
    }
    if (!xmp.parsed)
        job.outcome.notes.push_back("extended XMP packet could not be parsed: removed whole");
    return !xmp.parsed || xmp.changed;
}

bool exif_segment(image_job &job, const segment &s, bool &orientation_written)
{
    const auto whole = segment_bytes(job, s);
    if (!whole)
        return false;
    const byte_span tiff = whole->subspan(velmora::EXIF_TIFF_START);
    if (checking(job)) {
        for (const exif_fact &f : find_exif_facts(tiff))
            job.outcome.facts.push_back({job.prefix + "exif." + f.found.where, f.found.what,
                                         s.pos + velmora::EXIF_TIFF_START + f.found.offset, f.found.value});
        return true;
    }
    if (job.request.mode == EXIF_STRIP_ALL) {
        const auto orientation = exif_orientation(tiff);
        if (!orientation_written && orientation && *orientation != 1 && !job.request.drop_orientation) {
            orientation_written = true;
            return write_segment(job.out, velmora::JPEG_APP1, {}, orientation_only_exif(*orientation));
        }
        return true;
    }
    std::vector<std::uint8_t> copy(whole->begin(), whole->end());
    blank_exif_facts(tiff, std::span<std::uint8_t>(copy).subspan(velmora::EXIF_TIFF_START), job.request.mode);
    return write(job.out, copy);
}

// What a block's parse settles before any rewriting: under a check its facts
// are listed and the segment kept; a block that does not parse goes, and the
// run says so; one with nothing to remove is kept. False when it must be
// written again.
bool settled_as_read(image_job &job, const segment &s, bool parsed, bool changed, const fact_list &facts,
                     const char *name, const char *label, std::uint64_t base, bool &kept)
{
    kept = true;
    if (checking(job)) {
        if (!parsed)
            job.outcome.facts.push_back({job.prefix + name, fact_kind::unchecked, s.pos});
        add_prefixed(job.outcome.facts, facts, job.prefix, base);
    } else if (!parsed) {
        job.outcome.notes.push_back(std::string(label) + " could not be parsed: removed whole");
        return true;
    } else if (changed) {
        return false;
    }
    kept = keep(job.out, s.pos, s.size);
    return true;
}

bool rewritten_segment(image_job &job, std::uint8_t code, byte_span identifier, byte_span payload,
                       const char *label)
{
    if (identifier.size() + payload.size() <= MAX_SEGMENT_PAYLOAD)
        return write_segment(job.out, code, identifier, payload);
    job.outcome.notes.push_back(std::string(label) + " too long once rewritten: removed whole");
    return true;
}

bool xmp_segment(image_job &job, const segment &s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return true;
    const auto whole = segment_bytes(job, s);
    if (!whole)
        return false;
    const xmp_result xmp = filter_xmp(
        whole->subspan(velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_IDENTIFIER.size()), job.request.mode);
    bool kept = true;
    const std::uint64_t base = s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_IDENTIFIER.size();
    if (!settled_as_read(job, s, xmp.parsed, xmp.changed, xmp.facts, "xmp", XMP_LABEL, base, kept))
        return rewritten_segment(job, velmora::JPEG_APP1, as_bytes(XMP_IDENTIFIER), as_bytes(xmp.packet),
                                 XMP_LABEL);
    return kept;
}

bool photoshop_segment(image_job &job, const segment &s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return true;
    const auto whole = segment_bytes(job, s);
    if (!whole)
        return false;
    const photoshop_result found =
        filter_photoshop(whole->subspan(velmora::JPEG_SEGMENT_HEADER_SIZE), job.request.mode);
    bool kept = true;
    const std::uint64_t base = s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE;
    if (!settled_as_read(job, s, found.parsed, found.changed, found.facts, "photoshop", PHOTOSHOP_LABEL, base,
                         kept))
        return rewritten_segment(job, JPEG_APP13, {}, found.payload, PHOTOSHOP_LABEL);
    return kept;
}

// The main image's index segment, pointed at the images where they land in
// the copy.
bool index_segment(image_job &job, const segment &s)
{
    const auto whole = segment_bytes(job, s);
    if (!whole)
        return false;
    job.mpf_at = job.out.size;
    std::vector<std::uint8_t> copy(whole->begin(), whole->end());
    if (const index_patch *patch = job.patch; patch != nullptr) {
        const std::uint64_t tiff_at = patch->mpf_at + MPF_TIFF_START;
        const std::span<std::uint8_t> tiff = std::span<std::uint8_t>(copy).subspan(MPF_TIFF_START);
        for (const mpf_image &image : patch->index.images) {
            if (image.start == 0) {
                write_mpf_entry(tiff, patch->index.big_endian, image.entry_at,
                                static_cast<std::uint32_t>(patch->main_size), 0);
                continue;
            }
            // `placed` follows file order, as `images` is sorted by start.
            const auto rank = static_cast<std::size_t>(
                std::lower_bound(patch->images.begin(), patch->images.end(), image.start,
                                 [](const mpf_image &o, std::uint64_t start) { return o.start < start; }) -
                patch->images.begin());
            if (rank >= patch->placed.size())
                continue;
            const auto [start, size] = patch->placed[rank];
            write_mpf_entry(tiff, patch->index.big_endian, image.entry_at, static_cast<std::uint32_t>(size),
                            static_cast<std::uint32_t>(start - tiff_at));
        }
    }
    return write(job.out, copy);
}

std::uint64_t end_of_image(byte_reader &file, std::uint64_t scan);

// An image's makers' segments, read whole, and the records of known layout
// among them, their offsets those of the file.
struct image_vendors {
    std::vector<segment> segments;
    std::optional<held_segments> held;
    std::vector<vendor_record> records;
};

// The file offset of `at` in the held segments, 0 outside them.
std::uint64_t file_offset(const image_vendors &v, std::uint64_t at)
{
    for (std::size_t i = 0; i < v.segments.size(); ++i) {
        if (at >= v.held->at[i] && at - v.held->at[i] < v.segments[i].size)
            return v.segments[i].pos + (at - v.held->at[i]);
    }
    return 0;
}

// The records are read where they are needed: under a check, and under gps,
// which keeps them with their positions blanked; the other modes drop every
// maker's segment.
void read_vendors(image_job &job, image_vendors &v)
{
    if (v.segments.empty() || (job.request.mode != CHECK_ONLY && job.request.mode != EXIF_STRIP_GPS))
        return;
    v.held = hold(job.out.file, v.segments);
    if (!v.held)
        return;
    std::vector<app_segment> apps;
    for (std::size_t i = 0; i < v.segments.size(); ++i)
        apps.push_back({v.held->at[i], v.segments[i].size, v.segments[i].code});
    v.records = read_vendor_records(v.held->bytes, apps);
    for (vendor_record &r : v.records) {
        for (fact &f : r.facts)
            f.offset = f.offset == 0 ? 0 : file_offset(v, f.offset);
    }
}

// A maker's segment, the `index`th of the image, that a record of known
// layout lies in: under a check its facts are listed once; under gps it
// stays with its positions blanked; otherwise it goes. Nothing for a segment
// no such record names.
std::optional<bool> vendor_segment(image_job &job, const image_vendors &v, std::size_t index,
                                   const segment &s)
{
    const auto record = std::find_if(v.records.begin(), v.records.end(), [&](const vendor_record &r) {
        return std::find(r.segments.begin(), r.segments.end(), index) != r.segments.end();
    });
    if (record == v.records.end())
        return std::nullopt;
    if (checking(job) && index == record->segments.front())
        add_prefixed(job.outcome.facts, record->facts, job.prefix);
    if (!checking(job) && mode_removes(job.request.mode, fact_kind::vendor))
        return true;
    if (checking(job))
        return keep(job.out, s.pos, s.size);
    const std::uint64_t start = v.held->at[index];
    std::vector<std::uint8_t> copy(v.held->bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                   v.held->bytes.begin() + static_cast<std::ptrdiff_t>(start + s.size));
    for (const file_blank &b : record->blanks) {
        if (mode_removes(job.request.mode, b.what) && b.offset >= start && b.offset - start < s.size &&
            b.size <= s.size - (b.offset - start))
            std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(b.offset - start), b.size, b.fill);
    }
    return write(job.out, copy);
}

// Whether the bytes from `at` to `end` are padding, all 0x00 or all 0xFF,
// which holds nothing; read a window at a time, so at any length. Nothing
// when a read fails.
std::optional<bool> only_fill(byte_reader &file, std::uint64_t at, std::uint64_t end)
{
    std::optional<std::uint8_t> fill;
    while (at < end) {
        const std::uint64_t n = std::min(end - at, velmora::READ_WINDOW_SIZE);
        const auto piece = file.bytes(at, n);
        if (!piece)
            return std::nullopt;
        if (!fill) {
            fill = (*piece)[0];
            if (*fill != 0x00 && *fill != 0xFF)
                return false;
        }
        if (std::any_of(piece->begin(), piece->end(), [&](std::uint8_t b) { return b != *fill; }))
            return false;
        at += n;
    }
    return true;
}

// Where the copy of bytes from `at` to `end` stops. Padding stays. An IPTC
// record with a location goes with all of them (no decoder needs a
// trailer); under a check its facts are listed. Any other bytes the pass
// cannot read, and may hold a position: unverified under a check, kept and
// named under gps, left out and named under gps-device, left out under all.
std::uint64_t trailer_kept_to(image_job &job, std::uint64_t at, std::uint64_t end)
{
    if (at >= end)
        return end;
    const auto fill = only_fill(job.out.file, at, end);
    // A failed read fails the whole pass.
    if (!fill || *fill)
        return end;
    const auto held = hold(job.out.file, {segment{at, end - at, 0, segment_role::other_app}});
    const fact_list found = held ? find_loose_iptc(held->bytes) : fact_list{};
    if (!found.empty()) {
        if (checking(job)) {
            add_prefixed(job.outcome.facts, found, job.prefix + "trailer.", at);
            return end;
        }
        job.outcome.notes.push_back("IPTC record after the image's end: the trailer was left out");
        return at;
    }
    const std::string where = job.prefix + "trailer";
    if (checking(job)) {
        job.outcome.facts.push_back({where, fact_kind::unchecked, at});
        return end;
    }
    const std::string what = where + " of " + std::to_string(end - at) + " unknown bytes at offset " +
                             std::to_string(at) + " could not be verified: ";
    switch (job.request.mode) {
    case EXIF_STRIP_GPS:
        job.outcome.notes.push_back(what + "kept");
        return end;
    case EXIF_STRIP_GPS_AND_DEVICE:
        job.outcome.notes.push_back(what + "left out");
        break;
    default:
        break;
    }
    return at;
}

// One segment before the scan: rewritten, kept or left out.
bool segment_pass(image_job &job, const segment &s, bool drop_extension, const image_vendors &vendors,
                  std::size_t &vendor_index, bool &orientation_written)
{
    const bool all = job.request.mode == EXIF_STRIP_ALL;
    switch (s.role) {
    case segment_role::exif:
        return exif_segment(job, s, orientation_written);
    case segment_role::xmp:
        return xmp_segment(job, s);
    case segment_role::photoshop:
        return photoshop_segment(job, s);
    case segment_role::xmp_extension:
        if (drop_extension)
            return true;
        break;
    case segment_role::comment:
        if (all)
            return true;
        break;
    case segment_role::other_app:
        if (const auto written = vendor_segment(job, vendors, vendor_index++, s))
            return *written;
        if (checking(job))
            job.outcome.facts.push_back(
                {job.prefix + "jpeg.app" + std::to_string(s.code - JPEG_APP0), fact_kind::vendor, s.pos});
        else if (mode_removes(job.request.mode, fact_kind::vendor))
            return true;
        break;
    case segment_role::mpf:
        if (job.drop_mpf)
            return true;
        // The main image's index is written again to point at the images
        // where they land in the copy.
        if (job.main && !job.mpf_at && !checking(job))
            return index_segment(job, s);
        break;
    case segment_role::look:
    case segment_role::structure:
        break;
    }
    return keep(job.out, s.pos, s.size);
}

bool is_app_or_comment(std::uint8_t code)
{
    return (code >= JPEG_APP0 && code <= JPEG_APP15) || code == JPEG_COM;
}

// Where the first pair of bytes FF xx lies, among those that start from
// `from` to before `to`, whose xx `accept` takes: `to` when there is none,
// nothing when a read fails. Read a window at a time.
template <typename Accept>
std::optional<std::uint64_t> find_marker_pair(byte_reader &file, std::uint64_t from, std::uint64_t to,
                                              Accept accept)
{
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t n = std::min(to - at + 1, velmora::READ_WINDOW_SIZE);
        const auto piece = file.bytes(at, n);
        if (!piece)
            return std::nullopt;
        const std::uint8_t *data = piece->data();
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            const void *hit = std::memchr(data + i, velmora::JPEG_MARKER, n - 1 - i);
            if (hit == nullptr)
                break;
            i = static_cast<std::uint64_t>(static_cast<const std::uint8_t *>(hit) - data);
            if (accept(data[i + 1]))
                return at + i;
        }
        // The window's last byte is looked at again as the next one's first.
        at += n - 1;
    }
    return to;
}

// The first marker from `p` on before `end` in entropy-coded data, where FF
// is followed by 00 (a stuffed byte), a restart marker or the next marker;
// `end` when there is none, nothing when a read failed.
std::optional<std::uint64_t> next_marker(byte_reader &file, std::uint64_t p, std::uint64_t end)
{
    if (end - p < 2)
        return end;
    const auto at = find_marker_pair(
        file, p, end - 1, [](std::uint8_t code) { return code != 0x00 && !(code >= 0xD0 && code <= 0xD7); });
    return at && *at == end - 1 ? std::optional(end) : at;
}

// Where the first EOI lies among the pairs of bytes that start from `from`
// to before `to` and end within `end`: `to` when there is none, nothing when
// a read fails. Inside entropy-coded data FF is followed only by 00 or a
// marker, so the first EOI ends the image.
std::optional<std::uint64_t> find_eoi(byte_reader &file, std::uint64_t from, std::uint64_t to,
                                      std::uint64_t end)
{
    to = std::min(to, end - std::min<std::uint64_t>(end, 1));
    return find_marker_pair(file, from, to, [](std::uint8_t code) { return code == velmora::JPEG_EOI; });
}

// A comment or application segment between scans or after the last one.
// Decoders skip it, but readers read it there as they do before the scan, so
// it is judged the same way; under mode all it goes. Extended XMP and makers'
// records there were not joined or read with the image's others: a check
// calls them unverified and a strip leaves them out.
bool segment_after_scan(image_job &job, segment s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return true;
    const auto head = job.out.file.bytes(s.pos, std::min(s.size, SEGMENT_HEAD));
    if (!head)
        return false;
    s.role = role_of(*head, s.code, s.size);
    switch (s.role) {
    case segment_role::exif:
    case segment_role::xmp:
    case segment_role::photoshop:
    case segment_role::comment: {
        bool orientation_written = false;
        std::size_t vendor_index = 0;
        return segment_pass(job, s, false, image_vendors{}, vendor_index, orientation_written);
    }
    case segment_role::xmp_extension:
    case segment_role::other_app:
        if (checking(job)) {
            job.outcome.facts.push_back(
                {job.prefix + "jpeg.app" + std::to_string(s.code - JPEG_APP0) + ".after_scan",
                 fact_kind::unchecked, s.pos});
            return keep(job.out, s.pos, s.size);
        }
        job.outcome.notes.push_back("application segment after the image data: left out");
        return true;
    case segment_role::look:
    case segment_role::mpf:
    case segment_role::structure:
        break;
    }
    return keep(job.out, s.pos, s.size);
}

// The image from its first scan to `end`: the scans and the tables between
// them up to the first EOI, comments and application segments among them
// judged by segment_after_scan. Under mode all whatever follows the EOI goes;
// in the other modes a trailer stays but for one trailer_kept_to leaves out.
// Entropy-coded data cut off by the end is kept as far as it goes. Stray
// bytes behind a segment left out go with it: kept, they would join what
// comes before, into a marker or the scan. The image data is read once: the
// walk looks for the first EOI as it goes, in segments too.
bool image_data(image_job &job, std::uint64_t p, const std::uint64_t end)
{
    const bool all = job.request.mode == EXIF_STRIP_ALL;
    copy_writer &out = job.out;
    byte_reader &file = out.file;
    const std::uint64_t first = p;
    std::uint64_t looked_to = p; // pairs that start before it hold no EOI
    bool eoi_met = false;
    bool left_out = false;  // the last segment went
    std::uint64_t fill = 0; // fill bytes before `p`, kept with the marker they precede
    // Keeps the fill bytes before `p` and `n` bytes from it.
    const auto take = [&](std::uint64_t n) {
        const std::uint64_t from = p - fill;
        fill = 0;
        return keep(out, from, p + n - from);
    };
    // Looks for the first EOI among the pairs that start before `to`; false
    // when a read fails.
    const auto look = [&](std::uint64_t to) {
        if (eoi_met || to <= looked_to)
            return true;
        const auto at = find_eoi(file, looked_to, to, end);
        if (!at)
            return false;
        looked_to = to;
        eoi_met = *at < std::min(to, end - 1);
        return true;
    };
    while (fits(end, p, 2)) {
        const auto head = file.bytes(p, std::min(end - p, velmora::JPEG_SEGMENT_HEADER_SIZE));
        if (!head)
            return false;
        const bool marker = (*head)[0] == velmora::JPEG_MARKER;
        const std::uint8_t code = (*head)[1];
        const std::uint64_t length =
            head->size() < velmora::JPEG_SEGMENT_HEADER_SIZE ? 0 : velmora::read_be16(*head, 2);
        if (!marker || code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
            // Entropy-coded data, up to the next marker: no EOI starts
            // before it.
            const auto next = next_marker(file, p + 1, end);
            if (!next)
                return false;
            if (left_out)
                fill = 0;
            else if (!take(*next - p))
                return false;
            looked_to = std::max(looked_to, *next);
            p = *next;
            continue;
        }
        if (code == velmora::JPEG_EOI) {
            // The first EOI, as every pair before it was looked at: the
            // trailer behind it is judged whole.
            const std::uint64_t kept_to = trailer_kept_to(job, p + velmora::JPEG_MARKER_SIZE, end);
            return take(all ? velmora::JPEG_MARKER_SIZE : kept_to - p);
        }
        if (code == velmora::JPEG_MARKER) {
            ++fill;
            looked_to = std::max(looked_to, ++p);
            continue;
        }
        if (velmora::jpeg_is_standalone(code) || code == velmora::JPEG_SOI) {
            // TEM, or a stray SOI.
            if (!take(2))
                return false;
            p += 2;
            looked_to = std::max(looked_to, p);
            left_out = false;
            continue;
        }
        const bool whole = length >= 2 && fits(end, p + 2, length);
        if (!look(whole ? p + 2 + length : end))
            return false;
        // A main image whose first scan header runs past it or holds its
        // end has no image data: damaged, as decoders find it.
        if (job.main && p == first && (eoi_met || !whole))
            return false;
        if (!whole || eoi_met) {
            // A segment that runs past the image or holds its end: readers
            // look for markers inside it and behind it, and no decoder can
            // use its bytes. It cannot be called clean, and goes with what
            // follows.
            if (!checking(job))
                return true;
            job.outcome.facts.push_back({job.prefix + "jpeg.cut_segment", fact_kind::unchecked, p});
            return take(end - p);
        }
        const std::uint64_t copied = out.size;
        if (is_app_or_comment(code)) {
            // Fill bytes before a segment that may go, go.
            fill = 0;
            if (!segment_after_scan(job, segment{p, 2 + length, code, segment_role::other_app}))
                return false;
        } else if (!take(2 + length)) {
            return false;
        }
        left_out = out.size == copied;
        p += 2 + length;
        if (code == velmora::JPEG_SOS) {
            const auto next = next_marker(file, p, end);
            if (!next || !take(*next - p))
                return false;
            looked_to = std::max(looked_to, *next);
            p = *next;
        }
    }
    return left_out || take(end - p);
}

// Copies one image, `begin` to `end` of the file: a first walk checks that
// its segments lie within it and joins its extended XMP, a second writes it.
bool image_pass(image_job &job, std::uint64_t begin, std::uint64_t end)
{
    byte_reader &file = job.out.file;
    std::vector<segment> chunks;
    image_vendors vendors;
    const auto scan = walk_segments(file, begin, end, [&](const segment &s) {
        if (s.role == segment_role::xmp_extension && job.request.mode != EXIF_STRIP_ALL)
            chunks.push_back(s);
        if (s.role == segment_role::other_app)
            vendors.segments.push_back(s);
        return true;
    });
    // A main image whose bytes run out before any image data (and before an
    // EOI) is damaged, as decoders find it: nothing of it can be called clean.
    if (!scan || (job.main && scan->stop == walk_stop::end))
        return false;
    const bool drop_extension = extension_goes(job, chunks);
    read_vendors(job, vendors);
    if (!keep(job.out, begin, sizeof velmora::JPEG_SIGNATURE))
        return false;
    bool orientation_written = false;
    std::size_t vendor_index = 0;
    if (!walk_segments(file, begin, end, [&](const segment &s) {
            return segment_pass(job, s, drop_extension, vendors, vendor_index, orientation_written);
        }))
        return false;
    return image_data(job, scan->at, end);
}

// Just after the first EOI from `scan` on, or the end of the file; a failed
// read ends the file.
std::uint64_t end_of_image(byte_reader &file, std::uint64_t scan)
{
    const std::uint64_t size = file.size();
    const auto at = find_eoi(file, scan, size, size);
    return at && *at + velmora::JPEG_MARKER_SIZE <= size ? *at + velmora::JPEG_MARKER_SIZE : size;
}

// The main image's index and where its scan begins.
struct main_image {
    std::optional<walk_end> scan; // nothing when its segments cannot be walked
    std::optional<segment> index; // its first MPF segment
};

main_image find_index(byte_reader &file)
{
    main_image found;
    found.scan = walk_segments(file, 0, file.size(), [&](const segment &s) {
        if (s.role == segment_role::mpf && !found.index)
            found.index = s;
        return true;
    });
    return found;
}

// The embedded images that the main image's index names, in file order;
// nothing when an image lies outside the file, overlaps another or is no JPEG.
std::optional<std::vector<mpf_image>> embedded_images(byte_reader &file, const main_image &main,
                                                      mpf_index &index)
{
    if (!main.index)
        return std::vector<mpf_image>{};
    const auto whole = file.bytes(main.index->pos, main.index->size);
    const auto read = whole ? read_mpf_index(*whole, 0) : std::nullopt;
    if (!read)
        return std::nullopt;
    index = *read;
    for (mpf_image &image : index.images) {
        if (image.start != 0)
            image.start += main.index->pos;
    }
    // Where the walk ended: a main image whose segments run past the file
    // fails its own pass later.
    const std::uint64_t main_scan = main.scan ? main.scan->at : 0;
    const std::uint64_t size = file.size();
    std::vector<mpf_image> images;
    for (mpf_image image : index.images) {
        // An image past the end of a cut-off file is not there to leak; one
        // that the cut runs through is taken as far as it goes.
        if (image.start == 0 || image.start >= size)
            continue;
        image.size = std::min(image.size, size - image.start);
        const auto head =
            file.bytes(image.start, std::min<std::uint64_t>(image.size, sizeof velmora::JPEG_SIGNATURE));
        if (!head || !velmora::has_jpeg_signature(*head) || image.start < main_scan)
            return std::nullopt;
        images.push_back(image);
    }
    std::sort(images.begin(), images.end(),
              [](const mpf_image &a, const mpf_image &b) { return a.start < b.start; });
    for (std::size_t i = 1; i < images.size(); ++i) {
        if (images[i].start < images[i - 1].start + images[i - 1].size)
            return std::nullopt;
    }
    return images;
}

// The images of the file, and what becomes of their index.
struct file_images {
    mpf_index index;
    std::vector<mpf_image> images; // embedded, in file order
    std::uint64_t main_end = 0;
    bool unindexed = false; // an index that cannot be read: the images after the main one go
};

file_images images_of(byte_reader &file, const jpeg_request &request, jpeg_outcome &outcome)
{
    file_images found;
    const main_image main = find_index(file);
    auto images = embedded_images(file, main, found.index);
    found.main_end = file.size();
    found.unindexed = !images;
    if (found.unindexed) {
        // The other images cannot be found one by one: outside a check,
        // everything after the main image goes, with the index.
        if (request.mode == CHECK_ONLY) {
            outcome.facts.push_back({"mpf", fact_kind::unchecked});
        } else {
            outcome.notes.push_back("multi-picture index could not be read: the images after the main one "
                                    "were left out");
            found.main_end = end_of_image(file, main.scan ? main.scan->at : file.size());
        }
        found.index = {};
    } else {
        found.images = std::move(*images);
        if (!found.images.empty())
            found.main_end = found.images.front().start;
    }
    return found;
}

// The pass over every image into `out`; with `patch`, the main image's index
// is pointed at the images where they land. `measured` gets where they did.
bool images_pass(copy_writer &out, const jpeg_request &request, const file_images &found,
                 jpeg_outcome &outcome, const index_patch *patch, index_patch *measured)
{
    const bool dropping = found.unindexed && request.mode != CHECK_ONLY;
    image_job job{out, request, "", outcome, true, patch, std::nullopt, dropping};
    if (!image_pass(job, 0, found.main_end))
        return false;
    if (measured != nullptr) {
        measured->main_size = out.size;
        measured->mpf_at = job.mpf_at.value_or(0);
    }
    const bool all = request.mode == EXIF_STRIP_ALL;
    std::uint64_t at = found.main_end;
    for (const mpf_image &image : found.images) {
        // Under mode all, nothing between the images stays, nor after the last.
        if (!all && !keep(out, at, image.start - at))
            return false;
        const std::uint64_t start = out.size;
        image_job embedded{out,          request, "mpf.image" + std::to_string(image.number) + ".",
                           outcome,      false,   nullptr,
                           std::nullopt, false};
        if (!image_pass(embedded, image.start, image.start + image.size))
            return false;
        if (measured != nullptr)
            measured->placed.emplace_back(start, out.size - start);
        at = image.start + image.size;
    }
    return dropping || all || keep(out, at, trailer_kept_to(job, at, out.file.size()) - at);
}

jpeg_outcome pass(byte_reader &file, const jpeg_request &request, velmora::output_file *output,
                  std::vector<std::uint8_t> *gathered)
{
    jpeg_outcome outcome;
    const file_images found = images_of(file, request, outcome);
    // An index whose images move is pointed at them after a first pass
    // that only measures the copy.
    std::optional<index_patch> patch;
    if (request.mode != CHECK_ONLY && !found.index.images.empty()) {
        copy_writer measure{file, nullptr, nullptr, {}, {}, 0, {}};
        jpeg_outcome first;
        patch.emplace();
        if (!images_pass(measure, request, found, first, nullptr, &*patch))
            return outcome;
        patch->index = found.index;
        patch->images = found.images;
    }
    copy_writer out{file, output, gathered, {}, {}, 0, {}};
    if (!images_pass(out, request, found, outcome, patch ? &*patch : nullptr, nullptr) ||
        (output != nullptr && !send_plan(out))) {
        outcome.failure = out.failure;
        return outcome;
    }
    outcome.readable = true;
    return outcome;
}

} // namespace

jpeg_outcome privacy_pass_jpeg(byte_reader &file, const jpeg_request &request, velmora::output_file *output)
{
    jpeg_outcome outcome = pass(file, request, output, nullptr);
    // A read that failed anywhere may have hidden a block: no copy.
    if (!file.read_failure()) {
        outcome.readable = false;
        outcome.failure = file.read_failure();
    }
    return outcome;
}

bool main_image_ends_early(byte_reader &file)
{
    const auto walked = walk_segments(file, 0, file.size(), [](const segment &) { return true; });
    return walked && walked->stop == walk_stop::end;
}

jpeg_outcome privacy_pass_jpeg(byte_span file, const jpeg_request &request)
{
    byte_reader reader(file);
    std::vector<std::uint8_t> bytes;
    jpeg_outcome outcome = pass(reader, request, nullptr, request.mode == CHECK_ONLY ? nullptr : &bytes);
    if (outcome.readable)
        outcome.bytes = std::move(bytes);
    return outcome;
}

std::vector<std::uint8_t> whole_copy(const jpeg_outcome &outcome)
{
    return outcome.bytes;
}

} // namespace privacy
