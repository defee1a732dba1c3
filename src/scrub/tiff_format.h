// TIFF and DNG files, BigTIFF too: the file is itself a TIFF block. What a
// mode removes is blanked in place, each directory compacted where an entry
// goes, so that image strips and tiles never move and the file keeps its
// length.
#pragma once

#include "formats.h"

namespace privacy {

bool tiff_recognise(velmora::byte_span head);
std::optional<fact_list> tiff_check(velmora::byte_span file);
format_copy tiff_scrub(velmora::byte_span file, int mode, const strip_extras &extras);
std::optional<exif_block> tiff_exif(velmora::byte_span file);

} // namespace privacy
