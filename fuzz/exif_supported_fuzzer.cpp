// exif_supported answers 1 or 0, and the same again for the same file.
#include "harness.h"

#include "velmora_exif.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::memory_file input("supported-input");
    input.replace({data, size});
    const int first = exif_supported(input.path());
    const int second = exif_supported(input.path());
    fuzz::require(first == 0 || first == 1, "exif_supported answers 1 or 0", std::to_string(first));
    fuzz::require(first == second, "exif_supported gives the same answer twice",
                  std::to_string(first) + ", then " + std::to_string(second));
    return 0;
}
