// WebP: a RIFF file of chunks. The picture's chunks are kept as they are;
// EXIF and XMP are read with the engine's finders and blanked or filtered,
// and the VP8X flags and the RIFF size follow what is left.
#pragma once

#include "formats.h"

namespace privacy {

bool webp_recognise(velmora::byte_span head);
std::optional<fact_list> webp_check(velmora::byte_span file);
format_copy webp_scrub(velmora::byte_span file, int mode, const strip_extras &extras);
std::optional<exif_block> webp_exif(velmora::byte_span file);

} // namespace privacy
