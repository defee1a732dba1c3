// exif_strip on the PNG path: an input without the PNG signature gets one,
// so that every run walks chunks.
#include "checks.h"
#include "file_io.h"
#include "harness.h"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    if (velmora::has_png_signature(input.file)) {
        fuzz::check_strip(input.file, input.mode);
        return 0;
    }
    fuzz::bytes file(std::begin(velmora::PNG_SIGNATURE), std::end(velmora::PNG_SIGNATURE));
    file.insert(file.end(), input.file.begin(), input.file.end());
    fuzz::check_strip(file, input.mode);
    return 0;
}
