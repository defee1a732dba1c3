// The tool's JPEG pass: every image of the file (the main one and those a
// multi-picture index names) walked segment by segment, each metadata block
// read by its own parser, and a copy written without what a mode removes.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace privacy {

struct jpeg_request {
    int mode = 0;                  // a strip mode, or CHECK_ONLY
    bool drop_orientation = false; // under EXIF_STRIP_ALL: no Orientation-only EXIF segment either
};

struct jpeg_outcome {
    bool readable = false;           // false when a segment ran past its image
    std::vector<std::uint8_t> bytes; // the copy, when a strip mode was asked for
    // The copy's last piece, after `bytes`, left in the source where it lies:
    // the image data of a photo that holds one image, most of its bytes.
    velmora::byte_span rest;
    fact_list facts;                // under CHECK_ONLY: everything found
    std::vector<std::string> notes; // what the run must tell: blocks removed whole
};

jpeg_outcome privacy_pass_jpeg(velmora::byte_span file, const jpeg_request &request);

// The copy in one block: `bytes`, then `rest`.
std::vector<std::uint8_t> whole_copy(const jpeg_outcome &outcome);

} // namespace privacy
