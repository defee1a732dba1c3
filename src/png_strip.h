// The PNG pass of a strip: every whole chunk but the metadata ones.
#pragma once

#include "file_io.h"
#include "pass_output.h"

namespace velmora {

// The signature and every whole chunk except eXIf and the text chunks.
// False only when a read or write failed.
bool walk_png(byte_reader &file, pass_output &out);

} // namespace velmora
