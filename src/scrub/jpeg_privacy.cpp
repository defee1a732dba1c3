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
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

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

constexpr std::string_view XMP_IDENTIFIER{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view XMP_EXTENSION_IDENTIFIER{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view ICC_IDENTIFIER{"ICC_PROFILE\0", 12};
constexpr std::string_view JFIF_IDENTIFIER{"JFIF\0", 5};
constexpr std::string_view JFXX_IDENTIFIER{"JFXX\0", 5};
constexpr std::string_view ADOBE_IDENTIFIER{"Adobe", 5};
constexpr std::string_view JFIF_IDENTIFIER{"JFIF\0", 5};
constexpr std::string_view JFXX_IDENTIFIER{"JFXX\0", 5};
// How the run names the blocks that it removes whole.
constexpr char XMP_LABEL[] = "XMP packet";
constexpr char PHOTOSHOP_LABEL[] = "Photoshop resources (IPTC)";

// Enough of a segment to tell what it is: marker, length field and the
// longest identifier looked for.
constexpr std::uint64_t SEGMENT_HEAD = velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_EXTENSION_IDENTIFIER.size();
constexpr std::uint64_t NOT_HELD = std::numeric_limits<std::uint64_t>::max();

// `look`: what decides how the picture is drawn. `other_app0`: an APP0 that
// is neither JFIF nor JFXX, kept as it is but under mode all.
enum class segment_role {
    exif,
    xmp,
    xmp_extension,
    photoshop,
    comment,
    look,
    other_app0,
    mpf,
    other_app,
    structure
};

struct segment {
    std::uint64_t pos;  // the marker's FF
    std::uint64_t size; // marker included
    std::uint8_t code;
    segment_role role;
    std::uint64_t held_at = NOT_HELD; // in image_walk::held, when the pass reads it whole
};

struct image_walk {
    std::vector<segment> segments;  // up to the scan
    std::vector<std::uint8_t> held; // the segments that the pass parses, whole
    std::uint64_t rest = 0;         // the scan on, copied as it is
    bool readable = true;
};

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
    if (code == JPEG_APP0)
        return starts_with(payload, JFIF_IDENTIFIER) || starts_with(payload, JFXX_IDENTIFIER)
                   ? segment_role::look
                   : segment_role::other_app0;
    if (code == JPEG_APP2 && is_mpf_payload(payload))
        return segment_role::mpf;
    if ((code == JPEG_APP2 && starts_with(payload, ICC_IDENTIFIER)) ||
        (code == JPEG_APP14 && starts_with(payload, ADOBE_IDENTIFIER)))
        return segment_role::look;
    if (code >= JPEG_APP0 && code <= JPEG_APP15)
        return segment_role::other_app;
    return segment_role::structure;
}

// Whether the pass reads a segment of this role whole: the blocks it parses
// under `mode`. Under mode all only EXIF's Orientation is read.
bool read_whole(segment_role role, int mode, bool index_only)
{
    if (role == segment_role::mpf)
        return true;
    if (index_only)
        return false;
    switch (role) {
    case segment_role::exif:
        return true;
    case segment_role::xmp:
    case segment_role::xmp_extension:
    case segment_role::photoshop:
        return mode != EXIF_STRIP_ALL;
    default:
        return false;
    }
}

// The segments of the image from `begin` to `end` up to its scan. Only the
// blocks the pass parses are read whole; of the others, their heads. With
// `index_only`, the MPF segment alone is held.
image_walk walk_image(byte_reader &file, std::uint64_t begin, std::uint64_t end, int mode, bool index_only)
{
    image_walk walk;
    std::uint64_t p = begin + sizeof velmora::JPEG_SIGNATURE;
    while (true) {
        walk.rest = p;
        if (!fits(end, p, 2))
            return walk;
        const auto head = file.bytes(p, std::min(end - p, SEGMENT_HEAD));
        if (!head) {
            walk.readable = false;
            return walk;
        }
        if ((*head)[0] != velmora::JPEG_MARKER)
            return walk;
        const std::uint8_t code = (*head)[1];
        if (code == velmora::JPEG_SOS || code == velmora::JPEG_EOI)
            return walk;
        if (velmora::jpeg_is_standalone(code)) {
            walk.segments.push_back({p, 2, code, segment_role::structure});
            p += 2;
            continue;
        }
        if (!fits(end, p, velmora::JPEG_SEGMENT_HEADER_SIZE)) {
            walk.readable = false;
            return walk;
        }
        const std::uint64_t length = velmora::read_be16(*head, 2);
        if (length < 2 || !fits(end, p + 2, length)) {
            walk.readable = false;
            return walk;
        }
        segment s{p, 2 + length, code,
                  role_of(head->first(std::min<std::uint64_t>(head->size(), 2 + length)), code, 2 + length)};
        if (read_whole(s.role, mode, index_only)) {
            const auto whole = file.bytes(p, s.size);
            if (!whole) {
                walk.readable = false;
                return walk;
            }
            s.held_at = walk.held.size();
            walk.held.insert(walk.held.end(), whole->begin(), whole->end());
        }
        walk.segments.push_back(s);
        p += s.size;
    }
}

// A held segment, marker included.
byte_span held_bytes(const image_walk &walk, const segment &s)
{
    return byte_span(walk.held).subspan(s.held_at, s.size);
}

byte_span payload_of(const image_walk &walk, const segment &s)
{
    return held_bytes(walk, s).subspan(velmora::JPEG_SEGMENT_HEADER_SIZE);
}

// The source's n bytes at pos, after what the copy holds.
void keep(jpeg_copy &copy, std::uint64_t pos, std::uint64_t n)
{
    if (n == 0)
        return;
    if (!copy.pieces.empty() && !copy.pieces.back().written &&
        copy.pieces.back().at + copy.pieces.back().size == pos)
        copy.pieces.back().size += n;
    else
        copy.pieces.push_back({false, pos, n});
    copy.size += n;
}

void write(jpeg_copy &copy, byte_span bytes)
{
    if (bytes.empty())
        return;
    if (!copy.pieces.empty() && copy.pieces.back().written)
        copy.pieces.back().size += bytes.size();
    else
        copy.pieces.push_back({true, copy.written.size(), bytes.size()});
    copy.written.insert(copy.written.end(), bytes.begin(), bytes.end());
    copy.size += bytes.size();
}

void append(std::vector<std::uint8_t> &out, byte_span bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_segment(jpeg_copy &copy, std::uint8_t code, byte_span identifier, byte_span payload)
{
    const std::uint64_t length = 2 + identifier.size() + payload.size();
    const std::uint8_t head[] = {velmora::JPEG_MARKER, code, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
    write(copy, head);
    write(copy, identifier);
    write(copy, payload);
}

byte_span as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

struct image_job {
    byte_reader &file;
    const jpeg_request &request;
    std::string prefix; // "" for the main image, "mpf.image2." for the others
    jpeg_outcome &outcome;
    bool main = false;                        // the image whose index is rewritten
    std::optional<std::uint64_t> mpf_written; // where its MPF segment lies in the copy's own bytes
    std::optional<std::uint64_t> mpf_at;      // and in the copy
    bool drop_mpf = false;                    // an index that cannot be read goes
};

bool checking(const image_job &job)
{
    return job.request.mode == CHECK_ONLY;
}

// The extension chunks of one image, joined in order; XMP splits a packet
// too large for one segment over them.
std::vector<std::uint8_t> joined_extension(const image_walk &walk)
{
    std::vector<xmp_extension_chunk> chunks;
    for (const segment &s : walk.segments) {
        if (s.role != segment_role::xmp_extension || s.held_at == NOT_HELD)
            continue;
        const byte_span payload = payload_of(walk, s);
        if (payload.size() >= XMP_EXTENSION_IDENTIFIER.size() + XMP_EXTENSION_HEADER)
            append(packet, payload.subspan(XMP_EXTENSION_IDENTIFIER.size() + XMP_EXTENSION_HEADER));
    }
    return chunks;
}

// Whether the image's extended XMP goes, after reporting what it holds.
bool extension_goes(image_job &job, const image_walk &walk)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return true;
    const std::vector<std::uint8_t> packet = joined_extension(walk);
    if (packet.empty())
        return false;
    const xmp_result xmp = filter_xmp(packet, job.request.mode);
    if (checking(job)) {
        if (!xmp.parsed)
            job.outcome.facts.push_back(
                {job.prefix + "xmp.extension", fact_kind::unchecked, chunks.front().file_offset});
        add_prefixed(job.outcome.facts, xmp.facts, job.prefix + "extension.");
        return false;
    }
    if (!xmp.parsed)
        job.outcome.notes.push_back("extended XMP packet could not be parsed: removed whole");
    return !xmp.parsed || xmp.changed;
}

void exif_segment(image_job &job, const image_walk &walk, const segment &s, bool &orientation_written)
{
    const byte_span whole = held_bytes(walk, s);
    const byte_span tiff = whole.subspan(velmora::EXIF_TIFF_START);
    jpeg_copy &out = job.outcome.copy;
    if (checking(job)) {
        for (const exif_fact &f : find_exif_facts(tiff))
            job.outcome.facts.push_back({job.prefix + "exif." + f.found.where, f.found.what,
                                         s.pos + velmora::EXIF_TIFF_START + f.found.offset, f.found.value});
        return;
    }
    if (job.request.mode == EXIF_STRIP_ALL) {
        const auto orientation = exif_orientation(tiff);
        if (!orientation_written && orientation && *orientation != 1 && !job.request.drop_orientation) {
            write_segment(out, velmora::JPEG_APP1, {}, orientation_only_exif(*orientation));
            orientation_written = true;
        }
        return;
    }
    const std::size_t at = out.written.size();
    write(out, whole);
    const std::span<std::uint8_t> copy{out.written.data() + at + velmora::EXIF_TIFF_START, tiff.size()};
    blank_exif_facts(tiff, copy, job.request.mode);
}

// What a block's parse settles before any rewriting: under a check its facts
// are listed and the segment kept; a block that does not parse goes, and the
// run says so; one with nothing to remove is kept. False when it must be
// written again.
bool settled_as_read(image_job &job, const segment &s, bool parsed, bool changed, const fact_list &facts,
                     const char *name, const char *label, std::uint64_t base)
{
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
    keep(job.outcome.copy, s.pos, s.size);
    return true;
}

void rewritten_segment(image_job &job, std::uint8_t code, byte_span identifier, byte_span payload,
                       const char *label)
{
    if (identifier.size() + payload.size() > MAX_SEGMENT_PAYLOAD)
        job.outcome.notes.push_back(std::string(label) + " too long once rewritten: removed whole");
    else
        write_segment(job.outcome.copy, code, identifier, payload);
}

void xmp_segment(image_job &job, const image_walk &walk, const segment &s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return;
    const xmp_result xmp = filter_xmp(payload_of(walk, s).subspan(XMP_IDENTIFIER.size()), job.request.mode);
    if (!settled_as_read(job, s, xmp.parsed, xmp.changed, xmp.facts, "xmp", XMP_LABEL))
        rewritten_segment(job, velmora::JPEG_APP1, as_bytes(XMP_IDENTIFIER), as_bytes(xmp.packet), XMP_LABEL);
}

void photoshop_segment(image_job &job, const image_walk &walk, const segment &s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return;
    const photoshop_result found = filter_photoshop(payload_of(walk, s), job.request.mode);
    if (!settled_as_read(job, s, found.parsed, found.changed, found.facts, "photoshop", PHOTOSHOP_LABEL))
        rewritten_segment(job, JPEG_APP13, {}, found.payload, PHOTOSHOP_LABEL);
}

bool is_app_or_comment(std::uint8_t code)
{
    return (code >= JPEG_APP0 && code <= JPEG_APP15) || code == JPEG_COM;
}

// The first marker from `p` on before `end` in entropy-coded data, where FF
// is followed by 00 (a stuffed byte), a restart marker or the next marker;
// `end` when there is none, nothing when a read failed.
std::optional<std::uint64_t> next_marker(byte_reader &file, std::uint64_t p, std::uint64_t end)
{
    while (end - p >= 2) {
        const std::uint64_t n = std::min(end - p, velmora::READ_WINDOW_SIZE);
        const auto piece = file.bytes(p, n);
        if (!piece)
            return std::nullopt;
        const std::uint8_t *data = piece->data();
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            const void *hit = std::memchr(data + i, velmora::JPEG_MARKER, n - 1 - i);
            if (hit == nullptr)
                break;
            i = static_cast<std::uint64_t>(static_cast<const std::uint8_t *>(hit) - data);
            const std::uint8_t code = data[i + 1];
            if (code != 0x00 && !(code >= 0xD0 && code <= 0xD7))
                return p + i;
        }
        // The window's last byte is looked at again as the next one's first.
        p += n - 1;
    }
    return end;
}

// Under mode all, the image from its first scan to `end`: the scans and the
// tables between them up to EOI. Comments and application segments between
// scans go, and so does whatever follows the EOI. Data cut off by the end
// is kept as far as it goes, but for a segment that could hold metadata.
bool image_data_under_all(byte_reader &file, std::uint64_t p, std::uint64_t end, jpeg_copy &out)
{
    while (fits(end, p, 2)) {
        const auto head = file.bytes(p, std::min(end - p, velmora::JPEG_SEGMENT_HEADER_SIZE));
        if (!head)
            return false;
        const std::uint8_t code = (*head)[1];
        if ((*head)[0] != velmora::JPEG_MARKER || code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
            // Entropy-coded data, up to the next marker.
            const auto next = next_marker(file, p + 1, end);
            if (!next)
                return false;
            keep(out, p, *next - p);
            p = *next;
            continue;
        }
        if (code == velmora::JPEG_EOI) {
            keep(out, p, 2);
            return true;
        }
        if (code == velmora::JPEG_MARKER || velmora::jpeg_is_standalone(code)) {
            // A fill byte before a marker, or TEM.
            keep(out, p, code == velmora::JPEG_MARKER ? 1 : 2);
            p += code == velmora::JPEG_MARKER ? 1 : 2;
            continue;
        }
        const std::uint64_t length =
            head->size() < velmora::JPEG_SEGMENT_HEADER_SIZE ? 0 : velmora::read_be16(*head, 2);
        if (length < 2 || !fits(end, p + 2, length)) {
            if (!is_app_or_comment(code))
                keep(out, p, end - p);
            return true;
        }
        if (!is_app_or_comment(code))
            keep(out, p, 2 + length);
        p += 2 + length;
        if (code == velmora::JPEG_SOS) {
            const auto next = next_marker(file, p, end);
            if (!next)
                return false;
            keep(out, p, *next - p);
            p = *next;
        }
    }
    keep(out, p, end - p);
    return true;
}

// Copies one image, `begin` to `end` of the file, into the outcome's copy.
bool image_pass(image_job &job, std::uint64_t begin, std::uint64_t end)
{
    const image_walk walk = walk_image(job.file, begin, end, job.request.mode, false);
    if (!walk.readable)
        return false;
    jpeg_copy &out = job.outcome.copy;
    keep(out, begin, sizeof velmora::JPEG_SIGNATURE);
    const bool drop_extension = extension_goes(job, walk);
    const std::vector<vendor_record> vendors = vendor_records_of(job.file, walk);
    const bool all = job.request.mode == EXIF_STRIP_ALL;
    bool orientation_written = false;
    for (const segment &s : walk.segments) {
        switch (s.role) {
        case segment_role::exif:
            exif_segment(job, walk, s, orientation_written);
            continue;
        case segment_role::xmp:
            xmp_segment(job, walk, s);
            continue;
        case segment_role::photoshop:
            photoshop_segment(job, walk, s);
            continue;
        case segment_role::xmp_extension:
            if (drop_extension)
                continue;
            break;
        case segment_role::comment:
            if (all)
                continue;
            break;
        case segment_role::other_app:
            if (vendor_segment(job, vendors, static_cast<std::size_t>(&s - walk.segments.data()), s))
                continue;
            if (checking(job))
                job.outcome.facts.push_back(
                    {job.prefix + "jpeg.app" + std::to_string(s.code - JPEG_APP0), fact_kind::vendor, s.pos});
            else if (mode_removes(job.request.mode, fact_kind::vendor))
                continue;
            break;
        case segment_role::mpf:
            if (job.drop_mpf)
                continue;
            // The main image's index is written again once the images it
            // names have their places in the copy.
            if (job.main && !job.mpf_written) {
                job.mpf_written = out.written.size();
                job.mpf_at = out.size;
                write(out, held_bytes(walk, s));
                continue;
            }
            break;
        case segment_role::other_app0:
            if (all)
                continue;
            break;
        case segment_role::look:
        case segment_role::structure:
            break;
        }
        keep(out, s.pos, s.size);
    }
    if (all)
        return image_data_under_all(job.file, walk.rest, end, out);
    keep(out, walk.rest, end - walk.rest);
    return true;
}

// Just after the first EOI from `scan` on, or the end of the file: inside
// entropy-coded data FF is followed only by 00 or a marker, so the first EOI
// ends the image. Read a window at a time; a failed read ends the file.
std::uint64_t end_of_image(byte_reader &file, std::uint64_t scan)
{
    const std::uint64_t size = file.size();
    std::uint64_t at = scan;
    while (at < size && size - at >= 2) {
        const std::uint64_t n = std::min(size - at, velmora::READ_WINDOW_SIZE);
        const auto piece = file.bytes(at, n);
        if (!piece)
            return size;
        const std::uint8_t *data = piece->data();
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            const void *hit = std::memchr(data + i, velmora::JPEG_MARKER, n - 1 - i);
            if (hit == nullptr)
                break;
            i = static_cast<std::uint64_t>(static_cast<const std::uint8_t *>(hit) - data);
            if (data[i + 1] == velmora::JPEG_EOI)
                return at + i + 2;
        }
        // The window's last byte is looked at again as the next one's first.
        at += n - 1;
    }
    return size;
}

// The embedded images that the main image's index names, in file order;
// nothing when an image lies outside the file, overlaps another or is no JPEG.
std::optional<std::vector<mpf_image>> embedded_images(byte_reader &file, const image_walk &main,
                                                      mpf_index &index)
{
    const auto found = std::find_if(main.segments.begin(), main.segments.end(),
                                    [](const segment &s) { return s.role == segment_role::mpf; });
    if (found == main.segments.end())
        return std::vector<mpf_image>{};
    const auto read = read_mpf_index(held_bytes(main, *found), 0);
    if (!read)
        return std::nullopt;
    index = *read;
    for (mpf_image &image : index.images) {
        if (image.start != 0)
            image.start += found->pos;
    }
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
        if (!head || !velmora::has_jpeg_signature(*head) || image.start < main.rest)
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

// Points the main image's index, rewritten in the copy's own bytes, at the
// images where they landed: `main_size` the main image's length in the copy,
// `placed` the others' starts and lengths in file order.
void repoint_index(jpeg_outcome &outcome, const image_job &job, const mpf_index &index,
                   const std::vector<mpf_image> &images,
                   const std::vector<std::pair<std::uint64_t, std::uint64_t>> &placed,
                   std::uint64_t main_size)
{
    std::vector<std::uint8_t> &written = outcome.copy.written;
    const std::uint64_t segment_at = *job.mpf_written;
    const std::uint64_t tiff_at = *job.mpf_at + MPF_TIFF_START;
    const std::uint64_t segment_end = segment_at + 2 + velmora::read_be16(written, segment_at + 2);
    const std::span<std::uint8_t> tiff{written.data() + segment_at + MPF_TIFF_START,
                                       segment_end - segment_at - MPF_TIFF_START};
    for (const mpf_image &image : index.images) {
        if (image.start == 0) {
            write_mpf_entry(tiff, index.big_endian, image.entry_at, static_cast<std::uint32_t>(main_size), 0);
            continue;
        }
        // `placed` follows file order, as `images` is sorted by start.
        const auto rank = static_cast<std::size_t>(
            std::lower_bound(images.begin(), images.end(), image.start,
                             [](const mpf_image &o, std::uint64_t start) { return o.start < start; }) -
            images.begin());
        if (rank >= placed.size())
            continue;
        const auto [start, size] = placed[rank];
        write_mpf_entry(tiff, index.big_endian, image.entry_at, static_cast<std::uint32_t>(size),
                        static_cast<std::uint32_t>(start - tiff_at));
    }
}

jpeg_outcome pass(byte_reader &file, const jpeg_request &request)
{
    jpeg_outcome outcome;
    mpf_index index;
    std::optional<std::vector<mpf_image>> images;
    std::uint64_t main_rest = 0;
    {
        const image_walk main = walk_image(file, 0, file.size(), request.mode, true);
        images = embedded_images(file, main, index);
        main_rest = main.rest;
    }
    const bool unindexed = !images;
    std::uint64_t main_end = file.size();
    if (unindexed) {
        // The other images cannot be found one by one: outside a check,
        // everything after the main image goes, with the index.
        if (request.mode == CHECK_ONLY) {
            outcome.facts.push_back({"mpf", fact_kind::unchecked});
        } else {
            outcome.notes.push_back("multi-picture index could not be read: the images after the main one "
                                    "were left out");
            main_end = end_of_image(file, main_rest);
        }
        images.emplace();
        index = {};
    } else if (!images->empty()) {
        main_end = images->front().start;
    }
    image_job job{file, request,      "",           outcome,
                  true, std::nullopt, std::nullopt, unindexed && request.mode != CHECK_ONLY};
    if (!image_pass(job, 0, main_end))
        return outcome;
    const std::uint64_t main_size = outcome.copy.size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed; // start and size in the copy
    std::uint64_t at = main_end;
    const bool all = request.mode == EXIF_STRIP_ALL;
    for (const mpf_image &image : *images) {
        // Under mode all, nothing between the images stays, nor after the last.
        if (!all)
            keep(outcome.copy, at, image.start - at);
        const std::uint64_t start = outcome.copy.size;
        image_job embedded{file,         request, "mpf.image" + std::to_string(image.number) + ".",
                           outcome,      false,   std::nullopt,
                           std::nullopt, false};
        if (!image_pass(embedded, image.start, image.start + image.size))
            return outcome;
        placed.emplace_back(start, outcome.copy.size - start);
        at = image.start + image.size;
    }
    if (!job.drop_mpf && !all)
        keep(outcome.copy, at, file.size() - at);
    if (job.mpf_written && request.mode != CHECK_ONLY && !index.images.empty())
        repoint_index(outcome, job, index, *images, placed, main_size);
    outcome.readable = true;
    return outcome;
}

} // namespace

jpeg_outcome privacy_pass_jpeg(byte_reader &file, const jpeg_request &request)
{
    jpeg_outcome outcome = pass(file, request);
    // A read that failed anywhere may have hidden a block: no copy.
    if (!file.read_failure())
        outcome.readable = false;
    return outcome;
}

jpeg_outcome privacy_pass_jpeg(byte_span file, const jpeg_request &request)
{
    byte_reader reader(file);
    jpeg_outcome outcome = privacy_pass_jpeg(reader, request);
    if (!outcome.readable || request.mode == CHECK_ONLY)
        return outcome;
    outcome.bytes.reserve(static_cast<std::size_t>(outcome.copy.size));
    for (const copy_piece &piece : outcome.copy.pieces) {
        const byte_span from = piece.written ? byte_span(outcome.copy.written) : file;
        append(outcome.bytes, from.subspan(piece.at, piece.size));
    }
    return outcome;
}

std::vector<std::uint8_t> whole_copy(const jpeg_outcome &outcome)
{
    return outcome.bytes;
}

} // namespace privacy
