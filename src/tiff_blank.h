// Blanking the entries of an EXIF segment's TIFF block that a strip mode
// removes, in place, so that the segment keeps its length.
#pragma once

#include "bytes.h"

#include <algorithm>
#include <cstddef>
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

// What a range that blank_exif_tiff zeroes holds. A run of several holds the
// last of them in this order.
enum class blanked_part {
    device_text,   // a Make, Model or Software text outside its entry
    gps_value,     // a value of a GPS entry outside it, or a GPS directory's link
    gps_directory, // a GPS directory's count and entries
    ifd0_entry,    // a removed IFD0 entry other than a GPS pointer
    gps_pointer,   // an IFD0 GPS pointer
};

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
