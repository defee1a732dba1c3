// The engine's WebP walk in the mode that the input's last bytes choose. An
// input that is no RIFF file is wrapped in one, so that every run walks
// chunks.
#include "checks.h"
#include "format_checks.h"

#include "scrub/webp_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const privacy::photo_format webp{"webp", privacy::webp_recognise, privacy::webp_check,
                                     privacy::webp_scrub, privacy::webp_exif};
    if (privacy::webp_recognise(input.file)) {
        fuzz::check_format_scrub(webp, input.file, input.mode);
        return 0;
    }
    const auto riff_size = static_cast<std::uint32_t>(input.file.size() + 4);
    std::vector<std::uint8_t> file = {'R',
                                      'I',
                                      'F',
                                      'F',
                                      static_cast<std::uint8_t>(riff_size),
                                      static_cast<std::uint8_t>(riff_size >> 8),
                                      static_cast<std::uint8_t>(riff_size >> 16),
                                      static_cast<std::uint8_t>(riff_size >> 24),
                                      'W',
                                      'E',
                                      'B',
                                      'P'};
    file.insert(file.end(), input.file.begin(), input.file.end());
    fuzz::check_format_scrub(webp, file, input.mode);
    return 0;
}
