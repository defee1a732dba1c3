// The scrub engine's calls over what the tool has opened: a reader of a file
// passes its descriptor, one of standard input its bytes. Each answer comes
// back with the engine's status turned into the tool's own reasons.
#pragma once

#include "file_io.h"
#include "io_result.h"

#include "velmora_scrub.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// A copy that broke off in an image the multi-picture index names, the main
// image being whole.
inline constexpr char MPF_DAMAGED[] = "an image the multi-picture index names is damaged, the copy broke off";

// The cause behind an engine's status, as the tool names causes.
velmora::io_result engine_result(const velmora_scrub_error &error);

// exif_read's report of the file in `text`; the status says what it means.
int engine_read(velmora::byte_reader &file, std::string &text, velmora_scrub_error &error);

// Whether the file's EXIF points to a GPS section, in `answer`.
int engine_has_gps(velmora::byte_reader &file, int &answer, velmora_scrub_error &error);

// What the check finds; `where` and `value` copied out of the engine's call.
struct finding {
    int kind = 0;
    std::string where;
};

int engine_findings(velmora::byte_reader &file, std::vector<finding> &found, velmora_scrub_error &error);
int engine_findings(velmora::byte_span bytes, std::vector<finding> &found, velmora_scrub_error &error);

// The engine's copy of the file written to `out` at its position; `notes`
// gets what the copy has to tell.
int engine_copy(velmora::byte_reader &file, int out, int mode, unsigned flags,
                std::vector<std::string> &notes, velmora_scrub_error &error);

// The engine's copy of `bytes` in memory.
int engine_copy(velmora::byte_span bytes, int mode, unsigned flags, std::vector<std::uint8_t> &copy,
                velmora_scrub_error &error);

// The format the file's first bytes announce, as velmora_scrub_format names
// it, or null.
const char *engine_format(velmora::byte_reader &file);

// The name the check gives a finding's kind.
const char *finding_kind_name(int kind);

} // namespace tool
