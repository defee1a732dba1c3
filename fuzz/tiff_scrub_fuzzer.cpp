// The engine's TIFF walk in the mode that the input's last bytes choose: the
// copy keeps the file's length. An input without a TIFF header gets a
// classic little-endian one, so that every run walks directories.
#include "checks.h"
#include "format_checks.h"
#include "harness.h"

#include "scrub/tiff_format.h"

#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const privacy::photo_format tiff{"tiff", privacy::tiff_recognise, privacy::tiff_check,
                                     privacy::tiff_scrub, privacy::tiff_exif};
    std::vector<std::uint8_t> file;
    if (!privacy::tiff_recognise(input.file)) {
        const std::uint8_t header[] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        file.assign(std::begin(header), std::end(header));
    }
    file.insert(file.end(), input.file.begin(), input.file.end());
    const auto copy = fuzz::check_format_scrub(tiff, file, input.mode);
    fuzz::require(copy.empty() || copy.size() == file.size(), "the copy keeps the file's length");
    return 0;
}
