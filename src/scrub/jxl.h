// JPEG XL photos: the boxes of the container around the codestream, their
// EXIF, XMP and JUMBF boxes, and those stored brotli-compressed. A bare
// codestream holds no metadata.
#pragma once

#include "formats.h"

namespace privacy {

bool is_jxl(velmora::byte_span head);
std::optional<fact_list> check_jxl(velmora::byte_span file);
format_copy scrub_jxl(velmora::byte_span file, int mode, const strip_extras &extras);
std::optional<exif_block> jxl_exif(velmora::byte_span file);

} // namespace privacy
