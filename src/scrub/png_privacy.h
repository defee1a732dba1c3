// The engine's PNG copy under mode all: the chunks that draw the picture and
// nothing else, read and written piece by piece.
#pragma once

#include "formats.h"

#include "file_io.h"
#include "io_result.h"
#include "output_file.h"

#include <optional>

namespace privacy {

// Writes to `out` the copy of the PNG `file` that keeps the critical chunks
// and the ancillary ones that change how the pixels are drawn (transparency,
// colour space and profile, significant bits, pixel aspect, background,
// animation), and the Orientation of the first eXIf chunk as an eXIf chunk
// that holds only it, unless `drop_orientation` or it is 1. Every other
// chunk goes, and whatever follows IEND or a chunk cut off by the end.
velmora::io_result png_copy_under_all(velmora::byte_reader &file, bool drop_orientation,
                                      velmora::output_file &out);

// The TIFF block of the PNG `file`'s first eXIf chunk before IEND, else of
// its first EXIF raw profile, for the report and the GPS test; nothing when
// it holds neither.
std::optional<exif_block> png_exif(velmora::byte_span file);

} // namespace privacy
