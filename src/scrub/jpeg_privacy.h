// The tool's JPEG pass: every image of the file (the main one and those a
// multi-picture index names) walked segment by segment, each metadata block
// read by its own parser, and a copy written without what a mode removes.
// The file is read through a byte_reader: only the segments before each
// image's data are held, and the copy is planned as pieces, the pass's own
// bytes beside ranges of the source kept as they lie.
#pragma once

#include "facts.h"

#include "bytes.h"
#include "file_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace privacy {

struct jpeg_request {
    int mode = 0;                  // a strip mode, or CHECK_ONLY
    bool drop_orientation = false; // under EXIF_STRIP_ALL: no Orientation-only EXIF segment either
};

// A piece of the copy: bytes the pass wrote, or a range of the source.
struct copy_piece {
    bool written;       // from jpeg_copy::written, else from the source
    std::uint64_t at;   // where it starts there
    std::uint64_t size; // how many bytes
};

// The copy, in order: what was rewritten lies in `written`, everything kept
// as it is stays in the source.
struct jpeg_copy {
    std::vector<std::uint8_t> written;
    std::vector<copy_piece> pieces;
    std::uint64_t size = 0; // the whole copy's length
};

struct jpeg_outcome {
    bool readable = false; // false when a segment ran past its image, or a read failed
    jpeg_copy copy;        // when a strip mode was asked for
    // privacy_pass_jpeg over bytes in memory: the copy in one block.
    std::vector<std::uint8_t> bytes;
    fact_list facts;                // under CHECK_ONLY: everything found
    std::vector<std::string> notes; // what the run must tell: blocks removed whole
};

// The pass over an open file; a read that fails leaves the outcome
// unreadable, and the reader says why.
jpeg_outcome privacy_pass_jpeg(velmora::byte_reader &file, const jpeg_request &request);

// The same over bytes in memory, with the copy gathered into `bytes`.
jpeg_outcome privacy_pass_jpeg(velmora::byte_span file, const jpeg_request &request);

// The copy in one block.
std::vector<std::uint8_t> whole_copy(const jpeg_outcome &outcome);

} // namespace privacy
