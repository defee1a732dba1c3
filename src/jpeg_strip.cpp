#include "jpeg_strip.h"

#include "jpeg_scan.h"
#include "tiff_blank.h"
#include "velmora_exif.h"

#include <algorithm>
#include <memory>
#include <new>

namespace velmora {

namespace {

bool blank_segment(byte_span segment, std::span<std::uint8_t> blanked, int mode)
{
    std::copy(segment.begin(), segment.end(), blanked.begin());
    return blank_exif_tiff(segment.subspan(EXIF_TIFF_START), blanked.subspan(EXIF_TIFF_START), mode);
}

// An EXIF segment under modes 1 and 2: blanked where it goes out, in the
// output's buffer, or else in a working copy of its own.
bool write_blanked_exif(byte_span segment, int mode, pass_output &out)
{
    if (const auto space = out.room(segment.size()); !space.empty()) {
        if (!blank_segment(segment, space, mode))
            return false;
        out.commit(segment.size());
        return true;
    }
    if (!out.failure())
        return false;
    const std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[segment.size()]);
    if (!copy)
        return false;
    const std::span<std::uint8_t> blanked{copy.get(), segment.size()};
    return blank_segment(segment, blanked, mode) && out.write(blanked);
}

// How many bytes at the start of `held`, bytes in memory, are segments and
// markers that the walk keeps whatever the mode: whole segments other than
// APP1, SOS and EOI, and standalone markers. They are kept as one piece, so
// that a flood of tiny segments is walked in memory.
std::uint64_t held_kept_run(byte_span held)
{
    std::uint64_t at = 0;
    while (fits(held.size(), at, JPEG_SEGMENT_HEADER_SIZE) && held[at] == JPEG_MARKER) {
        const std::uint8_t code = held[at + 1];
        if (jpeg_is_standalone(code)) {
            at += JPEG_MARKER_SIZE;
            continue;
        }
        if (code == JPEG_APP1 || code == JPEG_EOI || code == JPEG_SOS)
            break;
        const std::uint16_t length = read_be16(held, at + 2);
        if (length < JPEG_MIN_SEGMENT_LENGTH || !fits(held.size(), at + JPEG_MARKER_SIZE, length))
            break;
        at += JPEG_MARKER_SIZE + length;
    }
    return at;
}

// The segment read at pos.
bool write_segment(byte_span segment, std::uint64_t pos, std::uint8_t code, int mode, pass_output &out)
{
    const std::uint16_t length = read_be16(segment, 2);
    if (!jpeg_is_exif_segment(segment, 0, code, length))
        return out.keep(pos, segment.size());
    if (mode == EXIF_STRIP_ALL)
        return true;
    return write_blanked_exif(segment, mode, out);
}

} // namespace

bool walk_jpeg(byte_reader &file, int mode, pass_output &out)
{
    const std::uint64_t size = file.size();
    if (!out.keep(0, JPEG_MARKER_SIZE))
        return false;
    std::uint64_t pos = JPEG_MARKER_SIZE;
    while (fits(size, pos, JPEG_MARKER_SIZE)) {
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
        const auto marker = out.read(pos, std::min(size - pos, JPEG_SEGMENT_HEADER_SIZE));
        if (!marker)
            return false;
        if ((*marker)[0] != JPEG_MARKER)
            return out.keep(pos, size - pos);
        const std::uint8_t code = (*marker)[1];
        if (jpeg_is_standalone(code)) {
            if (!out.keep(pos, JPEG_MARKER_SIZE))
                return false;
            pos += JPEG_MARKER_SIZE;
            continue;
        }
        if (code == JPEG_EOI)
            return out.keep(pos, JPEG_MARKER_SIZE);
        if (code == JPEG_SOS)
            return out.keep(pos, size - pos);
        if (marker->size() < JPEG_SEGMENT_HEADER_SIZE)
            return false;
        const std::uint16_t length = read_be16(*marker, 2);
        if (length < JPEG_MIN_SEGMENT_LENGTH || !fits(size, pos + JPEG_MARKER_SIZE, length))
            return false;
        const auto segment = out.read(pos, JPEG_MARKER_SIZE + length);
        if (!segment || !write_segment(*segment, pos, code, mode, out))
            return false;
        pos += segment->size();
    }
    // A single last byte is dropped.
    return true;
}

} // namespace velmora
