// exif_read gives one well-formed JSON object, the same text again for the
// same file, and the report of what the reference walk finds.
#include "checks.h"
#include "harness.h"

#include "extract.h"
#include "file_io.h"
#include "jpeg_scan.h"
#include "json.h"
#include "reference_walks.h"
#include "velmora_exif.h"

#include <string>

namespace {

// What exif_read must give for a file whose EXIF block the reference walk
// read with this outcome into this record.
std::string reference_report(velmora::exif_outcome outcome, const velmora::exif_info &info)
{
    if (outcome == velmora::exif_outcome::invalid)
        return std::string(velmora::JSON_ERROR_INVALID_EXIF);
    velmora::write_json_report(info);
    return velmora::g_json_buf;
}

void check_against_reference(velmora::byte_span file, const std::string &report)
{
    if (!velmora::has_jpeg_signature(file))
        return;
    const auto tiff = velmora::jpeg_find_exif(file);
    if (!tiff)
        return;
    velmora::exif_info got{};
    velmora::exif_info expected{};
    const auto got_outcome = velmora::read_exif_info(*tiff, got);
    const auto expected_outcome = reference::read_exif_info_walk(*tiff, expected);
    fuzz::require(got_outcome == expected_outcome, "read_exif_info's outcome is the reference walk's");
    const std::string difference = reference::record_difference(got, expected);
    fuzz::require(difference.empty(), "read_exif_info fills the record as the reference walk does",
                  difference);
    const std::string expected_report = reference_report(expected_outcome, expected);
    fuzz::require(report == expected_report, "exif_read reports what the reference walk finds",
                  report + " instead of " + expected_report);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::memory_file input("read-input");
    input.replace({data, size});
    // The buffer is overwritten by the next call, so keep a copy.
    const std::string first = exif_read(input.path());
    const std::string second = exif_read(input.path());
    const std::string fault = fuzz::report_fault(first);
    fuzz::require(fault.empty(), "exif_read gives one JSON object of the known keys in order",
                  fault + " in " + first);
    fuzz::require(first == second, "exif_read gives the same text twice", first + ", then " + second);
    check_against_reference({data, size}, first);
    return 0;
}
