#include "jpeg_privacy.h"

#include "exif_facts.h"
#include "iptc_filter.h"
#include "mpf_index.h"
#include "vendor_records.h"
#include "xmp_filter.h"

#include "file_io.h"
#include "jpeg_scan.h"
#include "velmora_exif.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

namespace privacy {
namespace {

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
constexpr std::string_view JFIF_IDENTIFIER{"JFIF\0", 5};
constexpr std::string_view JFXX_IDENTIFIER{"JFXX\0", 5};
constexpr std::string_view ADOBE_IDENTIFIER{"Adobe", 5};
// How the run names the blocks that it removes whole.
constexpr char XMP_LABEL[] = "XMP packet";
constexpr char PHOTOSHOP_LABEL[] = "Photoshop resources (IPTC)";

struct segment {
    std::uint64_t pos;  // the marker's FF
    std::uint64_t size; // marker included
    std::uint8_t code;
};

struct image_walk {
    std::vector<segment> segments; // up to the scan
    std::uint64_t rest = 0;        // the scan on, copied as it is
    bool readable = true;
};

// The next marker from `p` on, or `end`: readers skip stray bytes between
// segments to it, and read the segments behind them.
std::uint64_t next_marker(byte_span file, std::uint64_t p, std::uint64_t end)
{
    for (; fits(end, p, 2); ++p) {
        if (file[p] == velmora::JPEG_MARKER && file[p + 1] >= JPEG_FIRST_MARKER &&
            file[p + 1] != velmora::JPEG_MARKER)
            return p;
    }
    return end;
}

image_walk walk_image(byte_span file, std::uint64_t begin, std::uint64_t end)
{
    image_walk walk;
    std::uint64_t p = begin + sizeof velmora::JPEG_SIGNATURE;
    while (true) {
        walk.rest = p;
        if (!fits(end, p, 2))
            return walk;
        if (file[p] != velmora::JPEG_MARKER) {
            // Stray bytes stay out of the copy; with no marker behind them
            // they are the rest, as they are.
            const std::uint64_t next = next_marker(file, p, end);
            if (next == end)
                return walk;
            p = next;
            continue;
        }
        const std::uint8_t code = file[p + 1];
        if (code == velmora::JPEG_SOS || code == velmora::JPEG_EOI)
            return walk;
        if (velmora::jpeg_is_standalone(code)) {
            walk.segments.push_back({p, 2, code});
            p += 2;
            continue;
        }
        if (!fits(end, p, velmora::JPEG_SEGMENT_HEADER_SIZE)) {
            walk.readable = false;
            return walk;
        }
        const std::uint64_t length = velmora::read_be16(file, p + 2);
        if (length < 2 || !fits(end, p + 2, length)) {
            walk.readable = false;
            return walk;
        }
        walk.segments.push_back({p, 2 + length, code});
        p += 2 + length;
    }
}

byte_span payload_of(byte_span file, const segment &s)
{
    return s.size < velmora::JPEG_SEGMENT_HEADER_SIZE
               ? byte_span{}
               : file.subspan(s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE,
                              s.size - velmora::JPEG_SEGMENT_HEADER_SIZE);
}

bool starts_with(byte_span bytes, std::string_view prefix)
{
    return velmora::holds_text_at(bytes, 0, prefix);
}

enum class segment_role { exif, xmp, xmp_extension, photoshop, comment, look, mpf, other_app, structure };

segment_role role_of(byte_span file, const segment &s)
{
    const byte_span payload = payload_of(file, s);
    if (s.code == velmora::JPEG_APP1) {
        if (velmora::jpeg_is_exif_segment(file, s.pos, s.code, static_cast<std::uint16_t>(s.size - 2)))
            return segment_role::exif;
        if (starts_with(payload, XMP_IDENTIFIER))
            return segment_role::xmp;
        if (starts_with(payload, XMP_EXTENSION_IDENTIFIER))
            return segment_role::xmp_extension;
        return segment_role::other_app;
    }
    if (s.code == JPEG_APP13)
        return starts_with(payload, std::string_view(reinterpret_cast<const char *>(PHOTOSHOP_IDENTIFIER),
                                                     sizeof PHOTOSHOP_IDENTIFIER))
                   ? segment_role::photoshop
                   : segment_role::other_app;
    if (s.code == JPEG_COM)
        return segment_role::comment;
    // Only JFIF's own segments decide the look; a camera's APP0 is its own.
    if (s.code == JPEG_APP0)
        return starts_with(payload, JFIF_IDENTIFIER) || starts_with(payload, JFXX_IDENTIFIER)
                   ? segment_role::look
                   : segment_role::other_app;
    if (s.code == JPEG_APP2 && is_mpf_payload(payload))
        return segment_role::mpf;
    if ((s.code == JPEG_APP2 && starts_with(payload, ICC_IDENTIFIER)) ||
        (s.code == JPEG_APP14 && starts_with(payload, ADOBE_IDENTIFIER)))
        return segment_role::look;
    if (s.code >= JPEG_APP0 && s.code <= JPEG_APP15)
        return segment_role::other_app;
    return segment_role::structure;
}

void append(std::vector<std::uint8_t> &out, byte_span bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_segment(std::vector<std::uint8_t> &out, std::uint8_t code, byte_span identifier,
                    byte_span payload)
{
    const std::uint64_t length = 2 + identifier.size() + payload.size();
    const std::uint8_t head[] = {velmora::JPEG_MARKER, code, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xFF)};
    append(out, head);
    append(out, identifier);
    append(out, payload);
}

byte_span as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

struct image_job {
    byte_span file;
    const jpeg_request &request;
    std::string prefix; // "" for the main image, "mpf.image2." for the others
    jpeg_outcome &outcome;
    std::optional<std::uint64_t> mpf_out; // where the MPF segment landed in the copy
    bool drop_mpf = false;                // an index that cannot be read goes
    bool rest_in_place = false;           // the image data is the copy's last piece
};

bool checking(const image_job &job)
{
    return job.request.mode == CHECK_ONLY;
}

// The extension chunks of one image, in file order; XMP splits a packet too
// large for one segment over them.
std::vector<xmp_extension_chunk> extension_chunks(byte_span file, const image_walk &walk)
{
    std::vector<xmp_extension_chunk> chunks;
    for (const segment &s : walk.segments) {
        if (role_of(file, s) == segment_role::xmp_extension)
            chunks.push_back({payload_of(file, s).subspan(XMP_EXTENSION_IDENTIFIER.size()),
                              s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_EXTENSION_IDENTIFIER.size()});
    }
    return chunks;
}

// Whether the image's extended XMP goes, after reporting what it holds.
bool extension_goes(image_job &job, const image_walk &walk)
{
    const std::vector<xmp_extension_chunk> chunks = extension_chunks(job.file, walk);
    if (chunks.empty() || job.request.mode == EXIF_STRIP_ALL)
        return job.request.mode == EXIF_STRIP_ALL;
    const xmp_result xmp = filter_extended_xmp(chunks, job.request.mode);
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

void exif_segment(image_job &job, const segment &s, bool &orientation_written)
{
    const byte_span whole = job.file.subspan(s.pos, s.size);
    const byte_span tiff = whole.subspan(velmora::EXIF_TIFF_START);
    auto &out = job.outcome.bytes;
    if (checking(job)) {
        for (const exif_fact &f : find_exif_facts(tiff))
            job.outcome.facts.push_back({job.prefix + "exif." + f.found.where, f.found.what,
                                         s.pos + velmora::EXIF_TIFF_START + f.found.offset, f.found.value});
        return;
    }
    if (job.request.mode == EXIF_STRIP_ALL) {
        const auto orientation = exif_orientation(tiff);
        if (!orientation_written && orientation && *orientation != 1 && !job.request.drop_orientation) {
            append_segment(out, velmora::JPEG_APP1, {}, orientation_only_exif(*orientation));
            orientation_written = true;
        }
        return;
    }
    const std::size_t at = out.size();
    append(out, whole);
    const std::span<std::uint8_t> copy{out.data() + at + velmora::EXIF_TIFF_START, tiff.size()};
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
    append(job.outcome.bytes, job.file.subspan(s.pos, s.size));
    return true;
}

void rewritten_segment(image_job &job, std::uint8_t code, byte_span identifier, byte_span payload,
                       const char *label)
{
    if (identifier.size() + payload.size() > MAX_SEGMENT_PAYLOAD)
        job.outcome.notes.push_back(std::string(label) + " too long once rewritten: removed whole");
    else
        append_segment(job.outcome.bytes, code, identifier, payload);
}

void xmp_segment(image_job &job, const segment &s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return;
    const xmp_result xmp =
        filter_xmp(payload_of(job.file, s).subspan(XMP_IDENTIFIER.size()), job.request.mode);
    const std::uint64_t base = s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE + XMP_IDENTIFIER.size();
    if (!settled_as_read(job, s, xmp.parsed, xmp.changed, xmp.facts, "xmp", XMP_LABEL, base))
        rewritten_segment(job, velmora::JPEG_APP1, as_bytes(XMP_IDENTIFIER), as_bytes(xmp.packet), XMP_LABEL);
}

void photoshop_segment(image_job &job, const segment &s)
{
    if (job.request.mode == EXIF_STRIP_ALL)
        return;
    const photoshop_result found = filter_photoshop(payload_of(job.file, s), job.request.mode);
    const std::uint64_t base = s.pos + velmora::JPEG_SEGMENT_HEADER_SIZE;
    if (!settled_as_read(job, s, found.parsed, found.changed, found.facts, "photoshop", PHOTOSHOP_LABEL,
                         base))
        rewritten_segment(job, JPEG_APP13, {}, found.payload, PHOTOSHOP_LABEL);
}

std::uint64_t end_of_image(byte_span file, std::uint64_t scan);

std::vector<vendor_record> vendor_records_of(byte_span file, const image_walk &walk)
{
    std::vector<app_segment> segments;
    for (const segment &s : walk.segments)
        segments.push_back({s.pos, s.size, s.code});
    return read_vendor_records(file, segments);
}

// A maker's segment that a record of known layout lies in: under a check its
// facts are listed once; under gps it stays with its positions blanked;
// otherwise it goes. False for a segment no such record names.
bool vendor_segment(image_job &job, const std::vector<vendor_record> &records, std::size_t index,
                    const segment &s)
{
    const auto record = std::find_if(records.begin(), records.end(), [&](const vendor_record &r) {
        return std::find(r.segments.begin(), r.segments.end(), index) != r.segments.end();
    });
    if (record == records.end())
        return false;
    if (checking(job) && index == record->segments.front())
        add_prefixed(job.outcome.facts, record->facts, job.prefix);
    if (!checking(job) && mode_removes(job.request.mode, fact_kind::vendor))
        return true;
    auto &out = job.outcome.bytes;
    const std::size_t at = out.size();
    append(out, job.file.subspan(s.pos, s.size));
    if (checking(job))
        return true;
    for (const file_blank &b : record->blanks) {
        if (mode_removes(job.request.mode, b.what) && b.offset >= s.pos && b.offset - s.pos < s.size &&
            b.size <= s.size - (b.offset - s.pos))
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at + (b.offset - s.pos)), b.size, b.fill);
    }
    return true;
}

// Where the copy of bytes from `at` to `end` stops: before them, when they
// hold an IPTC record with a location (no decoder needs a trailer); under a
// check, its facts are listed and all is kept.
std::uint64_t trailer_kept_to(image_job &job, std::uint64_t at, std::uint64_t end)
{
    const fact_list found = find_loose_iptc(job.file.subspan(at, end - at));
    if (found.empty())
        return end;
    if (checking(job)) {
        add_prefixed(job.outcome.facts, found, job.prefix + "trailer.", at);
        return end;
    }
    job.outcome.notes.push_back("IPTC record after the image's end: the trailer was left out");
    return at;
}

// Copies one image, `begin` to `end` of the file, into the outcome's bytes.
bool image_pass(image_job &job, std::uint64_t begin, std::uint64_t end)
{
    const image_walk walk = walk_image(job.file, begin, end);
    if (!walk.readable)
        return false;
    auto &out = job.outcome.bytes;
    append(out, job.file.subspan(begin, sizeof velmora::JPEG_SIGNATURE));
    const bool drop_extension = extension_goes(job, walk);
    const std::vector<vendor_record> vendors = vendor_records_of(job.file, walk);
    const bool all = job.request.mode == EXIF_STRIP_ALL;
    bool orientation_written = false;
    for (const segment &s : walk.segments) {
        switch (role_of(job.file, s)) {
        case segment_role::exif:
            exif_segment(job, s, orientation_written);
            continue;
        case segment_role::xmp:
            xmp_segment(job, s);
            continue;
        case segment_role::photoshop:
            photoshop_segment(job, s);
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
            if (!job.mpf_out)
                job.mpf_out = out.size();
            break;
        case segment_role::look:
        case segment_role::structure:
            break;
        }
        append(out, job.file.subspan(s.pos, s.size));
    }
    const std::uint64_t image_end = std::min(end, end_of_image(job.file, walk.rest));
    const std::uint64_t rest_end = trailer_kept_to(job, image_end, end);
    const byte_span rest = job.file.subspan(walk.rest, rest_end - walk.rest);
    if (job.rest_in_place)
        job.outcome.rest = rest;
    else
        append(out, rest);
    return true;
}

// Just after the first EOI from `scan` on, or the end of the file: inside
// entropy-coded data FF is followed only by 00 or a marker, so the first EOI
// ends the image.
std::uint64_t end_of_image(byte_span file, std::uint64_t scan)
{
    for (std::uint64_t at = scan; at + 1 < file.size(); ++at) {
        if (file[at] == velmora::JPEG_MARKER && file[at + 1] == velmora::JPEG_EOI)
            return at + 2;
    }
    return file.size();
}

// The embedded images that the main image's index names, in file order;
// nothing when an image lies outside the file, overlaps another or is no JPEG.
std::optional<std::vector<mpf_image>> embedded_images(byte_span file, const image_walk &main,
                                                      mpf_index &index)
{
    const auto found = std::find_if(main.segments.begin(), main.segments.end(),
                                    [&](const segment &s) { return role_of(file, s) == segment_role::mpf; });
    if (found == main.segments.end())
        return std::vector<mpf_image>{};
    const auto read = read_mpf_index(file, found->pos);
    if (!read)
        return std::nullopt;
    index = *read;
    std::vector<mpf_image> images;
    for (mpf_image image : index.images) {
        // An image past the end of a cut-off file is not there to leak; one
        // that the cut runs through is taken as far as it goes.
        if (image.start == 0 || image.start >= file.size())
            continue;
        image.size = std::min(image.size, file.size() - image.start);
        if (!velmora::has_jpeg_signature(file.subspan(image.start, image.size)) || image.start < main.rest)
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

} // namespace

jpeg_outcome privacy_pass_jpeg(byte_span file, const jpeg_request &request)
{
    jpeg_outcome outcome;
    const image_walk main = walk_image(file, 0, file.size());
    mpf_index index;
    auto images = embedded_images(file, main, index);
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
            main_end = end_of_image(file, main.rest);
        }
        images.emplace();
        index = {};
    } else if (!images->empty()) {
        main_end = images->front().start;
    }
    // Nothing follows the main image's data when it is the only image.
    image_job job{file,           request, "", outcome, std::nullopt, unindexed && request.mode != CHECK_ONLY,
                  images->empty()};
    if (!image_pass(job, 0, main_end))
        return outcome;
    const std::uint64_t main_size = outcome.bytes.size() + outcome.rest.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed; // start and size in the copy
    std::uint64_t at = main_end;
    for (const mpf_image &image : *images) {
        append(outcome.bytes, file.subspan(at, image.start - at));
        const std::uint64_t start = outcome.bytes.size();
        image_job embedded{file,    request,      "mpf.image" + std::to_string(image.number) + ".",
                           outcome, std::nullopt, false};
        if (!image_pass(embedded, image.start, image.start + image.size))
            return outcome;
        placed.emplace_back(start, outcome.bytes.size() - start);
        at = image.start + image.size;
    }
    if (!job.drop_mpf && !job.rest_in_place)
        append(outcome.bytes, file.subspan(at, trailer_kept_to(job, at, file.size()) - at));
    outcome.readable = true;

    if (job.mpf_out && request.mode != CHECK_ONLY && !index.images.empty()) {
        const std::uint64_t tiff_at = *job.mpf_out + MPF_TIFF_START;
        const std::uint64_t segment_end =
            *job.mpf_out + 2 + velmora::read_be16(outcome.bytes, *job.mpf_out + 2);
        const std::span<std::uint8_t> tiff{outcome.bytes.data() + tiff_at, segment_end - tiff_at};
        for (const mpf_image &image : index.images) {
            if (image.start == 0) {
                write_mpf_entry(tiff, index.big_endian, image.entry_at, static_cast<std::uint32_t>(main_size),
                                0);
                continue;
            }
            // `placed` follows file order, as `images` is sorted by start.
            const auto rank = static_cast<std::size_t>(
                std::lower_bound(images->begin(), images->end(), image.start,
                                 [](const mpf_image &o, std::uint64_t start) { return o.start < start; }) -
                images->begin());
            if (rank >= placed.size())
                continue;
            const auto [start, size] = placed[rank];
            write_mpf_entry(tiff, index.big_endian, image.entry_at, static_cast<std::uint32_t>(size),
                            static_cast<std::uint32_t>(start - tiff_at));
        }
    }
    return outcome;
}

std::vector<std::uint8_t> whole_copy(const jpeg_outcome &outcome)
{
    std::vector<std::uint8_t> whole = outcome.bytes;
    append(whole, outcome.rest);
    return whole;
}

} // namespace privacy
