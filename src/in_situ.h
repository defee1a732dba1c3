// Stripping a JPEG file where it lies, under the modes that move no byte:
// which ranges of the file the library's copy zeroes, and zeroing them in an
// order that a crash cannot turn into a readable position.
#pragma once

#include "bytes.h"
#include "io_result.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmora {

// n bytes at offset of the file, to be zeroed.
struct zeroed_bytes {
    std::uint64_t offset;
    std::uint64_t length;
};

enum class in_situ_answer {
    ready,     // the ranges are known: the copy is the file with them zeroed
    need_more, // the bytes before the scan run past `head`
    declined,  // the copy would not have the file's length, or the pass fails
};

struct in_situ_plan {
    in_situ_answer answer = in_situ_answer::declined;
    // In writing order: every value and directory of every EXIF segment,
    // then the IFD0 entries, the GPS pointers last.
    std::vector<zeroed_bytes> writes;
};

// What exif_strip's JPEG pass under `mode` zeroes in a file of `size` bytes
// whose first bytes are `head`. Ready only when the pass would reach the
// scan (so that the copy keeps the file's length) under EXIF_STRIP_GPS or
// EXIF_STRIP_GPS_AND_DEVICE; the blanking is blank_exif_tiff's.
in_situ_plan plan_in_situ(byte_span head, std::uint64_t size, int mode);

// Zeroes the first `limit` of `writes` in `fd`, one pwrite each, in order.
// Fails with the destination's error.
io_result write_zeroes(int fd, const std::vector<zeroed_bytes> &writes,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace velmora
