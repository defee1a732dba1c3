// Pure judgements the harnesses make, kept apart from the library calls so
// that they can be tested on their own.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// What is wrong with an exif_read text, or an empty string when nothing is.
// It must be one compact JSON object: an error alone, or only the report's
// keys, each with its kind of value, in their order.
std::string report_fault(std::string_view text);

// The input as the strip harnesses read it: the file is the whole input, and
// a hash of it chooses the mode, mostly a valid one, so that real files as
// seeds meet every mode and any change of a byte may change it.
struct strip_input {
    velmora::byte_span file;
    int mode;
};

strip_input split_strip_input(velmora::byte_span data);

// The byte that, added at the end of `file`, makes split_strip_input choose
// `mode`: how seeds are written for each mode.
std::uint8_t mode_choosing_byte(velmora::byte_span file, int mode);

// Whether the file begins with the JPEG or the PNG signature.
bool starts_as_jpeg(velmora::byte_span file);
bool starts_as_png(velmora::byte_span file);

} // namespace fuzz
