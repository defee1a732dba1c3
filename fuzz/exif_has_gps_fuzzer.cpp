// exif_has_gps answers 1, 0 or -1, the same again for the same file, what
// our own walk of IFD0 finds, and never no GPS where exif_read reports a
// position.
#include "harness.h"
#include "oracles.h"

#include "velmora_exif.h"

#include <string>
#include <string_view>

namespace {

bool is_load_or_signature_error(std::string_view report)
{
    return report == R"({"error":"cannot open file"})" || report == R"({"error":"not a JPEG file"})";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::memory_file input("has-gps-input");
    input.replace({data, size});
    const int first = exif_has_gps(input.path());
    const int second = exif_has_gps(input.path());
    fuzz::require(first >= -1 && first <= 1, "exif_has_gps answers 1, 0 or -1", std::to_string(first));
    fuzz::require(first == second, "exif_has_gps gives the same answer twice",
                  std::to_string(first) + ", then " + std::to_string(second));
    const int expected = fuzz::expected_has_gps({data, size});
    fuzz::require(first == expected, "exif_has_gps answers what a walk of IFD0's entries finds",
                  std::to_string(first) + " instead of " + std::to_string(expected));
    // A report's GPS field needs the GPS directory to lie within the block,
    // which has_gps does not ask for; so only one way round.
    const std::string report = exif_read(input.path());
    if (fuzz::report_has_gps_field(report))
        fuzz::require(first == 1, "exif_has_gps is 1 where exif_read reports a position", report);
    fuzz::require((first == -1) == is_load_or_signature_error(report),
                  "exif_has_gps is -1 exactly where exif_read cannot load the file or finds no JPEG",
                  std::to_string(first) + " beside " + report);
    return 0;
}
