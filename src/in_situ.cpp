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

constexpr std::uint64_t JPEG_MARKER_SIZE = 2;
constexpr std::uint16_t JPEG_MIN_SEGMENT_LENGTH = 2;
constexpr std::size_t PARTS = 4;

// The ranges of the EXIF segment whose TIFF block starts at `tiff_at`, by part.
bool add_segment(byte_span tiff, std::uint64_t tiff_at, int mode, std::vector<zeroed_bytes> (&parts)[PARTS])
{
    bool room = true;
    const bool blanked = blanked_ranges(tiff, mode, [&](const blanked_range &r) {
        try {
            parts[static_cast<std::size_t>(r.part)].push_back({tiff_at + r.start, r.end - r.start});
        } catch (const std::bad_alloc &) {
            room = false;
        }
    });
    return blanked && room;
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
    std::vector<zeroed_bytes> parts[PARTS];
    std::uint64_t pos = JPEG_MARKER_SIZE;
    while (fits(size, pos, JPEG_MARKER_SIZE)) {
        if (!fits(head.size(), pos, JPEG_MARKER_SIZE)) {
            plan.answer = in_situ_answer::need_more;
            return plan;
        }
        if (head[pos] != JPEG_MARKER)
            return plan;
        const std::uint8_t code = head[pos + 1];
        if (jpeg_is_standalone(code)) {
            pos += JPEG_MARKER_SIZE;
            continue;
        }
        if (code == JPEG_SOS)
            break;
        if (code == JPEG_EOI || !fits(size, pos, JPEG_SEGMENT_HEADER_SIZE))
            return plan;
        if (!fits(head.size(), pos, JPEG_SEGMENT_HEADER_SIZE)) {
            plan.answer = in_situ_answer::need_more;
            return plan;
        }
        const std::uint16_t length = read_be16(head, pos + 2);
        if (length < JPEG_MIN_SEGMENT_LENGTH || !fits(size, pos + JPEG_MARKER_SIZE, length))
            return plan;
        if (!fits(head.size(), pos + JPEG_MARKER_SIZE, length)) {
            plan.answer = in_situ_answer::need_more;
            return plan;
        }
        if (jpeg_is_exif_segment(head, pos, code, length)) {
            const std::uint64_t tiff_at = pos + EXIF_TIFF_START;
            const byte_span tiff = head.subspan(tiff_at, length + JPEG_MARKER_SIZE - EXIF_TIFF_START);
            if (!add_segment(tiff, tiff_at, mode, parts))
                return plan;
        }
        pos += JPEG_MARKER_SIZE + length;
    }
    if (!fits(size, pos, JPEG_MARKER_SIZE))
        return plan; // the pass ended before a scan
    try {
        for (const auto &part : parts)
            plan.writes.insert(plan.writes.end(), part.begin(), part.end());
    } catch (const std::bad_alloc &) {
        plan.writes.clear();
        return plan;
    }
    plan.answer = in_situ_answer::ready;
    return plan;
}

io_result write_zeroes(int fd, const std::vector<zeroed_bytes> &writes, std::size_t limit)
{
    static constexpr std::uint8_t ZEROES[64 << 10] = {};
    for (std::size_t i = 0; i < std::min(limit, writes.size()); ++i) {
        // A blanked TIFF block lies within one segment: below 64 KiB.
        const zeroed_bytes &w = writes[i];
        if (w.length > sizeof ZEROES)
            return destination_error(EINVAL);
        std::uint64_t done = 0;
        while (done < w.length) {
            const ssize_t n = ::pwrite(fd, ZEROES, w.length - done, static_cast<off_t>(w.offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return destination_error(n < 0 ? errno : EIO);
            done += static_cast<std::uint64_t>(n);
        }
    }
    return {};
}

} // namespace velmora
