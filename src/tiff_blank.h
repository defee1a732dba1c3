// Blanking the entries of an EXIF segment's TIFF block that a strip mode
// removes, in place, so that the segment keeps its length.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <span>
#include <type_traits>

namespace velmora {

// Zeroes in `out`, a same-sized copy of the TIFF block `tiff`, the IFD0
// entries that `mode` removes and what the GPS pointer and, under
// EXIF_STRIP_GPS_AND_DEVICE, the device texts point to. Every test reads
// `tiff`, so what one zeroing overlaps cannot change what another finds. A
// block that fails the header or IFD0 bounds leaves `out` unchanged. The
// work is linear in the block's size, however its directories overlap;
// false, with `out` unchanged, only when memory for it is short.
bool blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode);

// What a range that blank_exif_tiff zeroes holds, in the order in which
// zeroing them never leaves a position readable: values first, then the GPS
// directories with their entry counts, then IFD0's entries, the GPS pointers
// last. Where values, directories and IFD0 do not overlap, zeroing a prefix
// of that order and blanking the result again gives what blanking once gives.
enum class blanked_part { value, gps_directory, ifd0_entry, gps_pointer };

// Positions [start, end) of the TIFF block.
struct blanked_range {
    std::uint64_t start;
    std::uint64_t end;
    blanked_part part;
};

using range_sink = void (*)(void *context, const blanked_range &range);

// The ranges that blank_exif_tiff zeroes, each given once to `add`: the
// zeroed values and directories as maximal runs that do not meet, in order
// of position, then the IFD0 entries in order. Runs may cover IFD0 entries
// too. False, having given some or none, only when memory is short.
bool blanked_ranges(byte_span tiff, int mode, range_sink add, void *context);

template <typename F> bool blanked_ranges(byte_span tiff, int mode, F &&add)
{
    return blanked_ranges(
        tiff, mode,
        [](void *context, const blanked_range &range) {
            (*static_cast<std::remove_reference_t<F> *>(context))(range);
        },
        &add);
}

} // namespace velmora
