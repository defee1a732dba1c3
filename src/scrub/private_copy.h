// The copy that the tool's strip writes, unless asked for the library's alone.
#pragma once

#include "file_io.h"
#include "io_result.h"
#include "output_file.h"
#include "strip.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace privacy {

// The JPEG, PNG and video copies read their source piece by piece, so take files of
// any size; what is loaded whole keeps velmora::FILE_SIZE_LIMIT.
inline constexpr std::uint64_t STREAMED_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();

struct strip_extras {
    bool exact = false;            // the library's modes alone, as exif_strip writes them
    bool drop_orientation = false; // under mode all, no Orientation-only EXIF segment
};

// The whole source: the reader's own bytes where it holds them all, else one
// block read straight into.
struct whole_source {
    velmora::loaded_file block;
    velmora::byte_span bytes;
};

velmora::io_result load_whole(velmora::byte_reader &file, whole_source &source);

// Writes to `out` the copy of `file` without what `mode` removes anywhere the
// tool can read it; `notes` gets what the run must tell (blocks removed whole
// because they did not parse). PNG files take the library's pass but under
// mode all, which keeps only the chunks that draw the picture.
velmora::io_result write_private_copy(velmora::byte_reader &file, velmora::container kind, int mode,
                                      const strip_extras &extras, int out, std::vector<std::string> &notes);

// The same into `output`, flushed at the end.
velmora::io_result write_private_copy(velmora::byte_reader &file, velmora::container kind, int mode,
                                      const strip_extras &extras, velmora::output_file &output,
                                      std::vector<std::string> &notes);

} // namespace privacy
