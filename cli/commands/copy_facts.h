// What a copy loses, told from the facts that exif_read reports: for
// --dry-run, and for the note on photos that will display rotated.
#pragma once

#include "extract.h"
#include "file_io.h"
#include "scrub/private_copy.h"
#include "strip.h"

#include <optional>
#include <string>

namespace tool {

// The facts of a JPEG file's first EXIF segment; nothing when it has none
// that can be read.
std::optional<velmora::exif_info> read_facts(velmora::byte_reader &file);

// The reported facts that a copy under `mode` leaves out, comma-separated
// ("make, model, GPS position"); empty when none.
std::string lost_facts(const velmora::exif_info &info, int mode);

// Whether a copy under `mode` loses an Orientation other than 1, so that
// viewers show it turned.
bool loses_rotation(const velmora::exif_info &info, int mode);

// Whether the copy that strip writes of `file` displays turned: only the
// library's copy (`extras.exact`) or --drop-orientation lets the Orientation
// go, and only under EXIF_STRIP_ALL.
bool copy_rotates(velmora::byte_reader &file, velmora::container kind, int mode,
                  const privacy::strip_extras &extras);

} // namespace tool
