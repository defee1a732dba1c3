/*
 * Works out which bytes of a JPEG to zero in place, and writes them. plan_in_situ walks the
 * markers up to the scan without touching the file; add_segment sorts the blanked ranges of an
 * EXIF segment into lists by rank, and these are joined into the one sequence that write_plan
 * carries out. An early return leaves the plan without writes, its answer telling whether a longer
 * head could help. The order of the list matters if writing stops midway, so it has to reach
 * write_plan unchanged.
 */
#include "in_situ.h"

#include "file_io.h"
#include "jpeg_scan.h"
#include "tiff_blank.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <sys/types.h>
#include <unistd.h>

namespace velmora {

namespace {

// One list for each rank, 0 to 3; writing_rank's result indexes them, so a new rank needs a larger
// count.
constexpr std::size_t PARTS = 4;

// The place of a part in the writing order, after the GPS span: the
// directory with its entry count goes before the device texts, so that the
// position is unreadable after the fewest writes; the pointers last.
std::size_t writing_rank(blanked_part part)
{
    switch (part) {
    case blanked_part::gps_value:
    case blanked_part::gps_directory:
        return 0;
    case blanked_part::device_text:
        return 1;
    case blanked_part::ifd0_entry:
        return 2;
    case blanked_part::gps_pointer:
        break;
    }
    return 3;
}

// The writes of the EXIF segment whose TIFF block starts at `tiff_at`, by
// rank; the GPS span is the one write of rank 0.
bool add_segment(byte_span head, std::uint64_t tiff_at, std::uint64_t tiff_size, int mode,
                 std::vector<planned_write> (&parts)[PARTS])
{
    const byte_span tiff = head.subspan(tiff_at, tiff_size);
    std::vector<blanked_range> ranges;
    bool room = true;
    const bool blanked = blanked_ranges(tiff, mode, [&](const blanked_range &r) {
        try {
            ranges.push_back(r);
        } catch (const std::bad_alloc &) {
            // Kept as a flag, so that no exception passes through blanked_ranges.
            room = false;
        }
    });
    if (!blanked || !room)
        return false;
    // The bounds start crossed: with no GPS range the start stays at or above the end, and no span
    // is written.
    std::uint64_t span_start = tiff.size();
    std::uint64_t span_end = 0;
    for (const blanked_range &r : ranges)
        if (writing_rank(r.part) == 0) {
            span_start = std::min(span_start, r.start);
            span_end = std::max(span_end, r.end);
        }
    const auto inside = [&](const blanked_range &r) { return r.start >= span_start && r.end <= span_end; };
    try {
        if (span_start < span_end) {
            planned_write span{tiff_at + span_start,
                               {tiff.begin() + static_cast<std::ptrdiff_t>(span_start),
                                tiff.begin() + static_cast<std::ptrdiff_t>(span_end)}};
            // Other ranges that reach into the span are zeroed in it too. With GPS ranges 100-124
            // and 200-260, a device text at 250-270 has 250-260 zeroed here and is still written
            // whole below.
            for (const blanked_range &r : ranges) {
                const std::uint64_t from = std::max(r.start, span_start);
                const std::uint64_t to = std::min(r.end, span_end);
                if (from < to)
                    zero_range(span.bytes, from - span_start, to - from);
            }
            parts[0].push_back(std::move(span));
        }
        for (const blanked_range &r : ranges)
            if (!inside(r))
                parts[writing_rank(r.part)].push_back(
                    {tiff_at + r.start, std::vector<std::uint8_t>(r.end - r.start)});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

// The walk follows the JPEG pass's rules up to the scan, and declines
// wherever that pass would end otherwise.
in_situ_plan plan_in_situ(byte_span head, std::uint64_t size, int mode)
{
    in_situ_plan plan;
    if ((mode != EXIF_STRIP_GPS && mode != EXIF_STRIP_GPS_AND_DEVICE) || size > FILE_SIZE_LIMIT ||
        head.size() > size || !has_jpeg_signature(head))
        return plan;
    // Shared by all segments, so the GPS spans of the whole file precede the first device text of
    // any segment.
    std::vector<planned_write> parts[PARTS];
    const file_window window{head, 0, size};
    for (std::uint64_t pos = JPEG_MARKER_SIZE;;) {
        const jpeg_marker marker = jpeg_read_marker(window, pos);
        if (marker.piece == jpeg_piece::scan)
            break;
        if (marker.piece == jpeg_piece::need_more) {
            plan.answer = in_situ_answer::need_more;
            return plan;
        }
        if (marker.piece == jpeg_piece::standalone) {
            pos += marker.size;
            continue;
        }
        // An end, damage, or the end of the file before a scan.
        if (marker.piece != jpeg_piece::segment || !marker.whole)
            return plan;
        // The whole segment must be in head, because add_segment takes the TIFF block out of head.
        if (!jpeg_marker_bytes(window, marker)) {
            plan.answer = in_situ_answer::need_more;
            return plan;
        }
        if (jpeg_is_exif_segment(window, marker)) {
            const file_range tiff = exif_tiff_range(marker, size);
            if (!add_segment(head, tiff.offset, tiff.size, mode, parts))
                return plan;
        }
        pos += marker.size;
    }
    try {
        for (auto &part : parts)
            for (auto &w : part)
                plan.writes.push_back(std::move(w));
    } catch (const std::bad_alloc &) {
        // Some writes may have been moved in already; a declined plan carries none.
        plan.writes.clear();
        return plan;
    }
    plan.answer = in_situ_answer::ready;
    return plan;
}

io_result write_plan(int fd, const std::vector<planned_write> &writes, std::size_t limit, bool *touched)
{
    for (std::size_t i = 0; i < std::min(limit, writes.size()); ++i) {
        const planned_write &w = writes[i];
        std::uint64_t done = 0;
        while (done < w.bytes.size()) {
            // A short write resumes where it stopped: after 60 of 100 bytes, the next call writes
            // 40 at offset + 60.
            const ssize_t n = ::pwrite(fd, w.bytes.data() + done, w.bytes.size() - done,
                                       static_cast<off_t>(w.offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero bytes written counts as an I/O error, since retrying could loop forever.
            if (n <= 0)
                return destination_error(n < 0 ? errno : EIO);
            done += static_cast<std::uint64_t>(n);
            // Set before any later failure can return, and never cleared here, so the caller
            // initialises it.
            if (touched != nullptr)
                *touched = true;
        }
    }
    return {};
}

} // namespace velmora
