// A maker's own records in JPEG segments whose layout is public: what they
// hold is named, and their position fields can be blanked in place, where
// other makers' segments can only be kept unread or dropped.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace privacy {

// An application segment of one image, as the JPEG pass walks it.
struct app_segment {
    std::uint64_t pos;  // the marker's FF
    std::uint64_t size; // marker included
    std::uint8_t code;
};

// Bytes of the file that blanking overwrites, each with `fill`.
struct file_blank {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint8_t fill;
    fact_kind what; // of the fact it removes
};

struct vendor_record {
    std::vector<std::size_t> segments; // of those given, the ones it lies in
    // Facts with their offsets in the file; a `vendor` one for a part whose
    // layout is not known or that cannot be read in full: it is unverified,
    // kept under gps and named, dropped under the other modes.
    fact_list facts;
    std::vector<file_blank> blanks; // what blanking in place removes its facts by
};

// A field's bytes as they are, for judging a name.
std::string text_of(velmora::byte_span field);

// A field's text for the report: NULs between parts as spaces, those at the
// end left out; nothing when it is long or not printable.
std::string report_text(velmora::byte_span field);

// The records of known layout among an image's application segments: a
// thermal camera's APP1 record in chunks, a camera's heap of records in APP0,
// a camera's named fields in APP5, JUMBF boxes in APP11 and the JSON they
// hold. A segment that no record names
// is a maker's unread segment, as before.
std::vector<vendor_record> read_vendor_records(velmora::byte_span file,
                                               std::span<const app_segment> segments);

} // namespace privacy
