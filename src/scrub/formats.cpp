/*
 * Picks a photo format's table row by the file's first bytes, so that callers can check, copy or
 * read EXIF through its functions without knowing the format.
 */
#include "formats.h"

#include "heif.h"
#include "jxl.h"
#include "png_privacy.h"
#include "tiff_format.h"
#include "webp_format.h"

#include "file_io.h"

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

bool is_png(velmora::byte_span head)
{
    return velmora::has_png_signature(head);
}

// Kept out of the table because its check and scrub are null: only exif_format_of hands it out,
// and its callers must use `exif` alone.
constexpr photo_format PNG_EXIF = {"png", is_png, nullptr, nullptr, png_exif};

} // namespace

// The row is static: callers do not free it.
const photo_format *format_of(velmora::byte_span head)
{
    for (const photo_format &format : FORMATS) {
        if (format.recognise != nullptr && format.recognise(head))
            return &format;
    }
    return nullptr;
}

const photo_format *exif_format_of(velmora::byte_span head)
{
    return is_png(head) ? &PNG_EXIF : format_of(head);
}

} // namespace privacy
