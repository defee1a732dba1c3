// Phone and camera videos (MP4, MOV, 3GP): read through a window and never
// loaded whole. Only the boxes around the metadata are read; the copy is the
// file with some boxes turned into `free` boxes of the same size and the
// samples of timed positions zeroed, so that no media sample moves and no
// chunk offset changes.
#pragma once

#include "facts.h"
#include "private_copy.h" // STREAMED_SIZE_LIMIT: videos are read through the window
#include "xmp_filter.h"   // CHECK_ONLY

#include "bytes.h"
#include "extract.h"
#include "file_io.h"
#include "io_result.h"
#include "output_file.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <sys/stat.h>

namespace privacy {

// Whether the first bytes (at most FORMAT_SIGNATURE_SIZE) are those of a
// video: an `ftyp` of a movie brand, or a QuickTime file without one.
bool is_video(velmora::byte_span head);

// Bytes of the file the copy has otherwise: `bytes` when given, else
// `length` zero bytes.
struct video_patch {
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<std::uint8_t> bytes;
};

struct video_plan {
    bool readable = false;            // false when the box tree cannot be walked
    fact_list facts;                  // every fact, in the order of the file
    std::vector<video_patch> patches; // under a mode, in the order of the file, none overlapping
};

// Walks the video's boxes. Under CHECK_ONLY lists the facts alone; under a
// strip mode (the library's numbers) also what the copy changes.
video_plan plan_video(velmora::byte_reader &file, int mode);

// The copy of `file` under `mode` into `output`, flushed at the end: the
// stretches between patches go from file to file in the kernel.
velmora::io_result write_video_copy(velmora::byte_reader &file, int mode, velmora::output_file &output);

// The same change made in the file open as `fd` (read and write), its length
// kept: a few reads of box headers and the patches written, then fsync when
// `sync`. `touched`, when given, is set once any byte reached the file;
// `since`, when given, is the file's state the caller saw first, and a file
// no longer in it is changed, nothing written.
velmora::io_result scrub_video_in_place(int fd, int mode, bool sync, bool *touched = nullptr,
                                        const struct stat *since = nullptr);

// The make, model, software, date and position a video tells, for the
// tool's report; false when it is not a video whose boxes can be walked.
bool read_video_info(velmora::byte_reader &file, velmora::exif_info &info);

} // namespace privacy
