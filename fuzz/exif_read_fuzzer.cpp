// exif_read gives one well-formed JSON object, the same text again for the
// same file, the report our own walk and formatting make, and a record
// filled as the reference walk fills it.
#include "checks.h"
#include "harness.h"
#include "oracles.h"

#include "extract.h"
#include "file_io.h"
#include "jpeg_scan.h"
#include "reference_walks.h"
#include "velmora_exif.h"

#include <string>

namespace {

// The library's walk beside the straightforward one it replaced: both share
// the decoders, so this finds faults of the walk alone.
void check_record_against_reference(velmora::byte_span file)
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
    const std::string expected = fuzz::expected_report({data, size});
    fuzz::require(first == expected, "exif_read reports what our own walk and formatting give",
                  first + " instead of " + expected);
    check_record_against_reference({data, size});
    return 0;
}
