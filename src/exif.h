// The exif_read flow, apart from the exported function so that it can run
// over any byte_reader.
#pragma once

#include "file_io.h"
#include "json.h"

#include <string>

namespace velmora {

// Which answer exif_read gave, so that a caller learns a failure's cause
// from the walk rather than from the text.
enum class report_outcome { facts, empty, cannot_open, not_jpeg, invalid_exif };

// exif_read's answer for an opened file, in `out` (g_json_buf for exif_read).
// A failed read counts as a file that cannot be opened.
const char *read_exif_report(byte_reader &file, json_buffer out = g_json_buf,
                             report_outcome *outcome = nullptr);

// The same answer as a string of its own: several threads may make reports
// at once, as they share no buffer.
std::string exif_report_text(byte_reader &file, report_outcome *outcome = nullptr);

} // namespace velmora
