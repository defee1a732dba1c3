// What the privacy pass looks for, wherever it finds it: one kind of fact
// per kind of leak, and the strip modes that remove each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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
    fact(std::string where_, fact_kind what_, std::uint64_t offset_ = 0, std::string value_ = {})
        : where(std::move(where_)), what(what_), offset(offset_), value(std::move(value_))
    {
    }

    std::string where; // "exif.gps", "xmp:exif:GPSLatitude", "mpf.image2.exif.make"
    fact_kind what;
    std::uint64_t offset; // where in the file it starts, 0 when not known
    std::string value;    // what it says, as text, where it is short and readable
};

using fact_list = std::vector<fact>;

// Whether the tool's strip in `mode` (the library's numbers) removes facts
// of `what`.
bool mode_removes(int mode, fact_kind what);

const char *fact_kind_name(fact_kind what);

// Appends the facts of a part to those of the whole, each place named with
// `prefix` before it ("photoshop.", "mpf.image2."). A part's offsets count
// from its own first byte, which lies at `base` in the whole.
void add_prefixed(fact_list &into, const fact_list &from, std::string_view prefix, std::uint64_t base = 0);

} // namespace privacy
