// exif_strip, in the mode that a hash of the input chooses.
#include "checks.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    fuzz::check_strip(input.file, input.mode);
    return 0;
}
