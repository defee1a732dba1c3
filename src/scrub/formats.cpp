#include "formats.h"

#include "heif.h"
#include "jxl.h"
#include "tiff_format.h"
#include "webp_format.h"

namespace privacy {
namespace {

// One entry per format; the first whose signature matches walks the file.
constexpr photo_format FORMATS[] = {
    {"heif", is_heif, check_heif, scrub_heif, heif_exif},
    {"avif", is_avif, check_avif, scrub_heif, heif_exif},
    {"jxl", is_jxl, check_jxl, scrub_jxl, jxl_exif},
    {"webp", webp_recognise, webp_check, webp_scrub, webp_exif},
    {"tiff", tiff_recognise, tiff_check, tiff_scrub, tiff_exif},
};

} // namespace

const photo_format *format_of(velmora::byte_span head)
{
    for (const photo_format &format : FORMATS) {
        if (format.recognise != nullptr && format.recognise(head))
            return &format;
    }
    return nullptr;
}

} // namespace privacy
