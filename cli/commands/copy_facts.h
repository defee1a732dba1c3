// What a copy loses, told from the facts that exif_read reports: for
// --dry-run, and for the note on photos that will display rotated.
#pragma once

#include "file_io.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tool {

// What the tool's strip is asked for beside the mode.
struct copy_extras {
    bool exact = false;            // the library's modes alone, as exif_strip writes them
    bool drop_orientation = false; // under mode all, no Orientation-only EXIF segment
};

// The engine's flags for a copy with `extras`.
unsigned copy_flags(const copy_extras &extras);

// The fields of an exif_read report and its Orientation; empty for a report
// of an error.
struct reported_facts {
    std::set<std::string, std::less<>> fields;
    std::optional<std::uint32_t> orientation;
};

// The facts of a JPEG file's first EXIF segment, as the engine reports them;
// nothing when it has none that can be read.
std::optional<reported_facts> read_facts(velmora::byte_reader &file);

// The fields of a report's text ({"make":"...","width":640,...}).
reported_facts parse_report(std::string_view report);

// The reported facts that a copy under `mode` leaves out, comma-separated
// ("make, model, GPS section"); empty when none.
std::string lost_facts(const reported_facts &facts, int mode);

// Whether a copy under `mode` loses an Orientation other than 1, so that
// viewers show it turned.
bool loses_rotation(const reported_facts &facts, int mode);

// Whether the copy that strip writes of the JPEG (`jpeg`) or PNG `file`
// displays turned: only the library's copy (`extras.exact`) or
// --drop-orientation lets the Orientation go, and only under EXIF_STRIP_ALL.
bool copy_rotates(velmora::byte_reader &file, bool jpeg, int mode, const copy_extras &extras);

} // namespace tool
