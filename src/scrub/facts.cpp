/*
 * Decides which kinds of fact a strip mode removes, names the kinds for output, and lifts facts
 * found in a nested block into the outer list.
 */
#include "facts.h"

#include "velmora_exif.h"

namespace privacy {

bool mode_removes(int mode, fact_kind what)
{
    switch (what) {
    case fact_kind::position:
    case fact_kind::place:
    case fact_kind::unchecked:
        return true;
    case fact_kind::device:
    case fact_kind::serial:
    case fact_kind::vendor:
        // Kept in the GPS mode alone; any other mode value removes them.
        return mode != EXIF_STRIP_GPS;
    }
    return true;
}

const char *fact_kind_name(fact_kind what)
{
    switch (what) {
    case fact_kind::position:
        return "position";
    case fact_kind::place:
        return "place";
    case fact_kind::device:
        return "device";
    case fact_kind::serial:
        return "serial";
    case fact_kind::vendor:
        return "vendor";
    case fact_kind::unchecked:
        return "unchecked";
    }
    return "unchecked";
}

// With prefix "exif." and base 200, a fact "make" at 10 becomes "exif.make" at 210.
void add_prefixed(fact_list &into, const fact_list &from, std::string_view prefix, std::uint64_t base)
{
    for (const fact &f : from)
        into.push_back({std::string(prefix) + f.where, f.what, base + f.offset, f.value});
}

} // namespace privacy
