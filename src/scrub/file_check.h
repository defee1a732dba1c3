// What a file still tells about where it was made and by which camera.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace privacy {

// Every fact in a JPEG or PNG file's bytes; nothing when it is neither, or
// its structure cannot be walked.
std::optional<fact_list> check_bytes(velmora::byte_span file);

// The TIFF block of a PNG file's first EXIF raw profile before IEND, as
// ImageMagick and exiftool keep one in a text chunk; nothing when it holds
// none that can be read.
std::optional<std::vector<std::uint8_t>> png_profile_exif(velmora::byte_span file);

} // namespace privacy
