// The exif_read flow over an opened file.
#include "exif.h"

#include "extract.h"
#include "file_io.h"
#include "jpeg_scan.h"
#include "json.h"

namespace velmora {

const char *read_exif_report(byte_reader &file)
{
    const auto head = read_signature_bytes(file);
    if (!head)
        return write_json_text(JSON_ERROR_CANNOT_OPEN);
    if (!has_jpeg_signature(*head))
        return write_json_text(JSON_ERROR_NOT_JPEG);
    const exif_search found = jpeg_find_exif(file);
    if (found.outcome == exif_search_outcome::unreadable)
        return write_json_text(JSON_ERROR_CANNOT_OPEN);
    if (found.outcome == exif_search_outcome::absent)
        return write_json_text(JSON_EMPTY);
    exif_info info;
    if (read_exif_info(found.tiff, info) == exif_outcome::invalid)
        return write_json_text(JSON_ERROR_INVALID_EXIF);
    write_json_report(info);
    return g_json_buf;
}

} // namespace velmora
