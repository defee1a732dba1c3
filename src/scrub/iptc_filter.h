// Photoshop's APP13 image resources: the IPTC record's location fields, and
// the EXIF and XMP blocks that Photoshop keeps among its resources.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <cstdint>
#include <vector>

namespace privacy {

inline constexpr std::uint8_t PHOTOSHOP_IDENTIFIER[] = "Photoshop 3.0"; // NUL included

struct photoshop_result {
    bool parsed = false;
    fact_list facts; // "iptc.city", "photoshop.exif.gps", "photoshop.xmp:exif:GPSLatitude"
    bool changed = false;
    std::vector<std::uint8_t> payload; // the segment's payload without them, when changed
};

// Reads an APP13 payload that starts with PHOTOSHOP_IDENTIFIER and, under a
// strip `mode` (1 or 2), rebuilds it without what the mode removes; under
// CHECK_ONLY it lists every fact.
photoshop_result filter_photoshop(velmora::byte_span payload, int mode);

// The location datasets of IPTC records lying loose in `bytes`, outside any
// container, as in a trailer after a JPEG's image: every run of at least two
// whole datasets. Offsets count from the start of `bytes`.
fact_list find_loose_iptc(velmora::byte_span bytes);

} // namespace privacy
