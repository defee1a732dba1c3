// What the harnesses of the engine's own formats require of one: its check
// and its scrub walk alike, and the copy checks clean in its mode.
#pragma once

#include "bytes.h"

#include "scrub/formats.h"

namespace fuzz {

// Scrubs `file` with `format` in `mode` (the tool's three; others stand for
// all) and requires the invariants; returns the copy, empty when the file
// cannot be walked.
std::vector<std::uint8_t> check_format_scrub(const privacy::photo_format &format, velmora::byte_span file,
                                             int mode);

} // namespace fuzz
