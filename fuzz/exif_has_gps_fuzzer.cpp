// exif_has_gps answers 1, 0 or -1, and the same again for the same file.
#include "harness.h"

#include "velmora_exif.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::memory_file input("has-gps-input");
    input.replace({data, size});
    const int first = exif_has_gps(input.path());
    const int second = exif_has_gps(input.path());
    fuzz::require(first >= -1 && first <= 1, "exif_has_gps answers 1, 0 or -1", std::to_string(first));
    fuzz::require(first == second, "exif_has_gps gives the same answer twice",
                  std::to_string(first) + ", then " + std::to_string(second));
    return 0;
}
