// What the privacy pass looks for, wherever it finds it: one kind of fact
// per kind of leak, and the strip modes that remove each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace privacy {

enum class fact_kind {
    position,  // coordinates, and whatever GPS data holds
    place,     // names of places: city, country, location structures
    device,    // make, model, software of the camera
    serial,    // serial numbers, owner names, maker notes
    vendor,    // a maker's own segment, unread: it may hold names and serial numbers
    unchecked, // metadata that was not or could not be parsed, so may hold any of them
};

struct fact {
    std::string where; // "exif.gps", "xmp:exif:GPSLatitude", "mpf.image2.exif.make"
    fact_kind what;
};

using fact_list = std::vector<fact>;

// Whether the tool's strip in `mode` (the library's numbers) removes facts
// of `what`.
bool mode_removes(int mode, fact_kind what);

const char *fact_kind_name(fact_kind what);

// Appends the facts of a part to those of the whole, each place named with
// `prefix` before it ("photoshop.", "mpf.image2.").
void add_prefixed(fact_list &into, const fact_list &from, std::string_view prefix);

} // namespace privacy
