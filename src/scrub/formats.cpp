#include "formats.h"

#include "tiff_format.h"
#include "webp_format.h"

namespace privacy {
namespace {

// One entry per format; the first whose signature matches walks the file.
constexpr photo_format FORMATS[] = {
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
