// What a file still tells about where it was made and by which camera.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <optional>

namespace privacy {

// Every fact in a JPEG or PNG file's bytes; nothing when it is neither, or
// its structure cannot be walked.
std::optional<fact_list> check_bytes(velmora::byte_span file);

} // namespace privacy
