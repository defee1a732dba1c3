// The exif_read flow, apart from the exported function so that it can run
// over any byte_reader.
#pragma once

#include "file_io.h"

namespace velmora {

// exif_read's answer for an opened file, in g_json_buf. A failed read counts
// as a file that cannot be opened.
const char *read_exif_report(byte_reader &file);

} // namespace velmora
