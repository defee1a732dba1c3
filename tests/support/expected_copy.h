// What exif_strip writes, as the oracle of tests that copy another way.
#pragma once

#include "builder.h"

#include <string>

namespace build {

// The library's copy of the file at `source` under `mode`.
bytes expected_copy(const std::string &source, int mode);

} // namespace build
