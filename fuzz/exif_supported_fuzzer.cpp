// exif_supported answers 1 or 0, the same again for the same file, and 1
// exactly when the file begins with the JPEG or the PNG signature.
#include "checks.h"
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
    const velmora::byte_span file{data, size};
    const int expected = fuzz::starts_as_jpeg(file) || fuzz::starts_as_png(file) ? 1 : 0;
    fuzz::require(first == expected, "exif_supported is 1 exactly for a JPEG or PNG signature",
                  std::to_string(first) + " instead of " + std::to_string(expected));
    return 0;
}
