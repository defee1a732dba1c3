// The exif_read flow over an opened file.
#include "exif.h"

#include "extract.h"
#include "file_io.h"
#include "jpeg_scan.h"
#include "json.h"

#include <string_view>

namespace velmora {

namespace {

const char *answer(std::string_view text, json_buffer out, report_outcome what, report_outcome *outcome)
{
    if (outcome != nullptr)
        *outcome = what;
    return write_json_text(text, out);
}

} // namespace

const char *read_exif_report(byte_reader &file, json_buffer out, report_outcome *outcome)
{
    // A failed read and a wrong signature are told apart here, before the search for an Exif block
    // begins.
    const auto head = read_signature_bytes(file);
    if (!head)
        return answer(JSON_ERROR_CANNOT_OPEN, out, report_outcome::cannot_open, outcome);
    if (!has_jpeg_signature(*head))
        return answer(JSON_ERROR_NOT_JPEG, out, report_outcome::not_jpeg, outcome);
    const exif_search found = jpeg_find_exif(file);
    if (found.outcome == exif_search_outcome::unreadable)
        return answer(JSON_ERROR_CANNOT_OPEN, out, report_outcome::cannot_open, outcome);
    if (found.outcome == exif_search_outcome::absent)
        return answer(JSON_EMPTY, out, report_outcome::empty, outcome);
    // Left unset because read_exif_info zeroes the record before it reads anything.
    exif_info info;
    // Only invalid stops here. An IFD0 without entries gives exif_outcome::empty, and the answer
    // is then a report on an all-zero record with the outcome facts; JSON_EMPTY is kept for a
    // search that found no Exif block.
    if (read_exif_info(found.tiff, info) == exif_outcome::invalid)
        return answer(JSON_ERROR_INVALID_EXIF, out, report_outcome::invalid_exif, outcome);
    if (outcome != nullptr)
        *outcome = report_outcome::facts;
    write_json_report(info, out);
    return out.data();
}

std::string exif_report_text(byte_reader &file, report_outcome *outcome)
{
    char report[JSON_BUF_SIZE];
    // The string takes its copy of the text while the local buffer still exists.
    return read_exif_report(file, report, outcome);
}

} // namespace velmora
