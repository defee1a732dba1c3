// The tool's JPEG pass: every image of the file (the main one and those a
// multi-picture index names) walked segment by segment, each metadata block
// read by its own parser, and a copy written without what a mode removes.
// The file is read through a byte_reader, one segment at a time: the pass
// holds only the block it parses, and writes its own bytes beside ranges of
// the source kept as they lie, which go from file to file.
#pragma once

#include "facts.h"

#include "bytes.h"
#include "file_io.h"
#include "io_result.h"
#include "output_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace privacy {

struct jpeg_request {
    int mode = 0;                  // a strip mode, or CHECK_ONLY
    bool drop_orientation = false; // under EXIF_STRIP_ALL: no Orientation-only EXIF segment either
};

struct jpeg_outcome {
    bool readable = false;      // false when a segment ran past its image, or a read or write failed
    velmora::io_result failure; // the read's or the output's failure; none when the file is malformed
    // privacy_pass_jpeg over bytes in memory: the copy in one block.
    std::vector<std::uint8_t> bytes;
    fact_list facts;                // under CHECK_ONLY: everything found
    std::vector<std::string> notes; // what the run must tell: blocks removed whole
};

// The pass over an open file, the copy written to `output` (none: a check).
// The copy's pieces wait until the pass ends, unless there are thousands of
// them or more than a MiB of rewritten bytes, so that a copy that breaks off
// has normally written nothing.
jpeg_outcome privacy_pass_jpeg(velmora::byte_reader &file, const jpeg_request &request,
                               velmora::output_file *output);

// The same over bytes in memory, with the copy gathered into `bytes`.
jpeg_outcome privacy_pass_jpeg(velmora::byte_span file, const jpeg_request &request);

// Whether the main image's segments walk to the end of the file without
// meeting its scan or an EOI: a file cut off before any image data, which
// the pass refuses as damaged.
bool main_image_ends_early(velmora::byte_reader &file);

// The copy in one block.
std::vector<std::uint8_t> whole_copy(const jpeg_outcome &outcome);

} // namespace privacy
