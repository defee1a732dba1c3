// The exif_read flow over an opened file.
#include "exif.h"

#include "extract.h"
#include "file_io.h"
#include "jpeg_scan.h"
#include "json.h"

namespace velmora {

const char *read_exif_report(byte_reader &file, json_buffer out)
{
    const auto head = read_signature_bytes(file);
    if (!head)
        return write_json_text(JSON_ERROR_CANNOT_OPEN, out);
    if (!has_jpeg_signature(*head))
        return write_json_text(JSON_ERROR_NOT_JPEG, out);
    const exif_search found = jpeg_find_exif(file);
    if (found.outcome == exif_search_outcome::unreadable)
        return write_json_text(JSON_ERROR_CANNOT_OPEN, out);
    if (found.outcome == exif_search_outcome::absent)
        return write_json_text(JSON_EMPTY, out);
    exif_info info;
    if (read_exif_info(found.tiff, info) == exif_outcome::invalid)
        return write_json_text(JSON_ERROR_INVALID_EXIF, out);
    write_json_report(info, out);
    return out.data();
}

std::string exif_report_text(byte_reader &file)
{
    char report[JSON_BUF_SIZE];
    return read_exif_report(file, report);
}

} // namespace velmora
