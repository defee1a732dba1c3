#include "jpeg_strip.h"

#include "jpeg_scan.h"
#include "tiff_blank.h"
#include "velmora_exif.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

namespace velmora {

namespace {

// The ranges of a TIFF block that an ordinary segment has zeroed fit a list
// on the stack; a segment with more is blanked in a copy.
constexpr std::size_t LISTED_ZEROED_RANGES = 32;

struct zeroed_list {
    blanked_range ranges[LISTED_ZEROED_RANGES];
    std::size_t count = 0;
};

// Sorts the listed ranges by their starts and joins those that meet.
void join_ranges(zeroed_list &list)
{
    const auto first = std::begin(list.ranges);
    std::sort(first, first + list.count,
              [](const blanked_range &a, const blanked_range &b) { return a.start < b.start; });
    std::size_t joined = 0;
    for (std::size_t i = 0; i < list.count; ++i) {
        if (joined > 0 && list.ranges[i].start <= list.ranges[joined - 1].end)
            list.ranges[joined - 1].end = std::max(list.ranges[joined - 1].end, list.ranges[i].end);
        else
            list.ranges[joined++] = list.ranges[i];
    }
    list.count = joined;
}

// The segment of `size` bytes at pos, its listed ranges zeroed: the bytes
// between them are kept from the source like any other, and the zeros come
// from constant memory, so that nothing of the segment is copied.
bool keep_blanked(std::uint64_t pos, std::uint64_t size, const zeroed_list &zeroed, pass_output &out)
{
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < zeroed.count; ++i) {
        const std::uint64_t start = EXIF_TIFF_START + zeroed.ranges[i].start;
        const std::uint64_t end = EXIF_TIFF_START + zeroed.ranges[i].end;
        if (!out.keep(pos + at, start - at) || !out.write_zeros(end - start))
            return false;
        at = end;
    }
    return at == size || out.keep(pos + at, size - at);
}

// A copy of a segment to blank in, made once its ranges overflow the list:
// in the output's buffer, or else a working copy of its own.
struct blanked_copy {
    std::span<std::uint8_t> bytes;
    std::unique_ptr<std::uint8_t[]> own;
};

bool make_copy(byte_span segment, const zeroed_list &listed, pass_output &out, blanked_copy &copy)
{
    copy.bytes = out.room(segment.size());
    if (copy.bytes.empty()) {
        if (!out.failure())
            return false;
        copy.own.reset(new (std::nothrow) std::uint8_t[segment.size()]);
        if (!copy.own)
            return false;
        copy.bytes = {copy.own.get(), segment.size()};
    }
    std::copy(segment.begin(), segment.end(), copy.bytes.begin());
    for (std::size_t i = 0; i < listed.count; ++i) {
        const blanked_range &r = listed.ranges[i];
        zero_range(copy.bytes.subspan(EXIF_TIFF_START), r.start, r.end - r.start);
    }
    return true;
}

// An EXIF segment under modes 1 and 2, at pos, in one walk of its block:
// kept but for its zeroed ranges, or when they are more than the list holds,
// blanked in a copy. The copy is made while the walk still reads the
// segment, which room() leaves where it is.
bool write_blanked_exif(byte_span segment, std::uint64_t pos, int mode, pass_output &out)
{
    zeroed_list listed;
    blanked_copy copy;
    bool copied = true;
    const bool walked = blanked_ranges(segment.subspan(EXIF_TIFF_START), mode, [&](const blanked_range &r) {
        if (copy.bytes.empty() && listed.count < std::size(listed.ranges)) {
            listed.ranges[listed.count++] = r;
            return;
        }
        if (copy.bytes.empty() && (!copied || !(copied = make_copy(segment, listed, out, copy))))
            return;
        zero_range(copy.bytes.subspan(EXIF_TIFF_START), r.start, r.end - r.start);
    });
    if (!walked || !copied)
        return false;
    if (copy.bytes.empty()) {
        // Zeroed where the reader holds the file, the segment joins the
        // bytes kept around it: a small file goes out in one piece.
        if (const auto own = out.writable(pos, segment.size()); !own.empty()) {
            for (std::size_t i = 0; i < listed.count; ++i)
                zero_range(own.subspan(EXIF_TIFF_START), listed.ranges[i].start,
                           listed.ranges[i].end - listed.ranges[i].start);
            return out.keep(pos, segment.size());
        }
        join_ranges(listed);
        return keep_blanked(pos, segment.size(), listed, out);
    }
    if (copy.own)
        return out.write(copy.bytes);
    out.commit(segment.size());
    return true;
}

// How many bytes at the start of `held`, bytes in memory, are segments and
// markers that the walk keeps whatever the mode: whole segments other than
// APP1, and standalone markers. They are kept as one piece, so that a flood
// of tiny segments is walked in memory. The held bytes are walked as a file
// of their own: a segment that runs past them ends the run as one that runs
// past the end of the file would.
std::uint64_t held_kept_run(byte_span held)
{
    const file_window window = whole_file(held);
    std::uint64_t at = 0;
    while (true) {
        const jpeg_marker marker = jpeg_read_marker(window, at);
        const bool kept = marker.piece == jpeg_piece::standalone ||
                          (marker.piece == jpeg_piece::segment && marker.whole && marker.code != JPEG_APP1);
        if (!kept)
            return at;
        at += marker.size;
    }
}

// The segment `marker`, whose bytes are `segment`.
bool write_segment(byte_span segment, const jpeg_marker &marker, std::uint64_t size, int mode,
                   pass_output &out)
{
    if (!jpeg_is_exif_segment({segment, marker.pos, size}, marker))
        return out.keep(marker.pos, segment.size());
    if (mode == EXIF_STRIP_ALL)
        return true;
    return write_blanked_exif(segment, marker.pos, mode, out);
}

} // namespace

bool walk_jpeg(byte_reader &file, int mode, pass_output &out)
{
    const std::uint64_t size = file.size();
    if (!out.keep(0, JPEG_MARKER_SIZE))
        return false;
    std::uint64_t pos = JPEG_MARKER_SIZE;
    while (true) {
        if (const std::uint64_t held = file.held(pos); held >= JPEG_SEGMENT_HEADER_SIZE) {
            const auto bytes = out.read(pos, held);
            if (!bytes)
                return false;
            if (const std::uint64_t run = held_kept_run(*bytes); run > 0) {
                if (!out.keep(pos, run))
                    return false;
                pos += run;
                continue;
            }
        }
        if (!fits(size, pos, JPEG_MARKER_SIZE))
            return true; // a single last byte is dropped
        const auto header = out.read(pos, std::min(size - pos, JPEG_SEGMENT_HEADER_SIZE));
        if (!header)
            return false;
        const jpeg_marker marker = jpeg_read_marker({*header, pos, size}, pos);
        switch (marker.piece) {
        case jpeg_piece::not_marker:
        case jpeg_piece::scan:
            return out.keep(pos, size - pos);
        case jpeg_piece::end:
            return out.keep(pos, JPEG_MARKER_SIZE);
        case jpeg_piece::standalone:
            if (!out.keep(pos, marker.size))
                return false;
            pos += marker.size;
            continue;
        case jpeg_piece::segment:
            break;
        default:
            return false;
        }
        if (!marker.whole)
            return false;
        const auto segment = out.read(pos, marker.size);
        if (!segment || !write_segment(*segment, marker, size, mode, out))
            return false;
        pos += marker.size;
    }
}

} // namespace velmora
