// HEIF and AVIF photos: the items of the file's `meta` box, their data found
// through `iloc` wherever it lies, and the EXIF and XMP items scrubbed in
// place so that no offset of the file moves.
#pragma once

#include "formats.h"

namespace privacy {

bool is_heif(velmora::byte_span head);
bool is_avif(velmora::byte_span head);

std::optional<fact_list> check_heif(velmora::byte_span file);
std::optional<fact_list> check_avif(velmora::byte_span file);

format_copy scrub_heif(velmora::byte_span file, int mode, const strip_extras &extras);

std::optional<exif_block> heif_exif(velmora::byte_span file);

} // namespace privacy
