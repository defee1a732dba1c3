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

// Bytes to write at offset of the file.
struct planned_write {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
};

enum class in_situ_answer {
    ready,     // the ranges are known: the copy is the file with them zeroed
    need_more, // the bytes before the scan run past `head`
    declined,  // the copy would not have the file's length, or the pass fails
};

struct in_situ_plan {
    in_situ_answer answer = in_situ_answer::declined;
    // In writing order. First, for each EXIF segment, one write from its
    // first GPS value or directory to its last, the bytes between as the copy
    // has them, so that one write leaves neither coordinate readable while a
    // second run after a crash still finds every place to zero; then the
    // device texts, the IFD0 entries, the GPS pointers last.
    std::vector<planned_write> writes;
};

// What exif_strip's JPEG pass under `mode` zeroes in a file of `size` bytes
// whose first bytes are `head`. Ready only when the pass would reach the
// scan (so that the copy keeps the file's length) under EXIF_STRIP_GPS or
// EXIF_STRIP_GPS_AND_DEVICE; the blanking is blank_exif_tiff's.
in_situ_plan plan_in_situ(byte_span head, std::uint64_t size, int mode);

// Makes the first `limit` of `writes` in `fd`, one pwrite each, in order.
// Fails with the destination's error; `touched`, when given, is set once
// any byte reached the file.
io_result write_plan(int fd, const std::vector<planned_write> &writes,
                     std::size_t limit = std::numeric_limits<std::size_t>::max(), bool *touched = nullptr);

} // namespace velmora
