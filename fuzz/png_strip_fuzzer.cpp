// exif_strip on the PNG path: an input without the PNG signature gets one,
// so that every run walks chunks.
#include "checks.h"
#include "harness.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    if (input.file.size() >= sizeof PNG_SIGNATURE &&
        std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), input.file.begin())) {
        fuzz::check_strip(input.file, input.mode);
        return 0;
    }
    fuzz::bytes file(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
    file.insert(file.end(), input.file.begin(), input.file.end());
    fuzz::check_strip(file, input.mode);
    return 0;
}
