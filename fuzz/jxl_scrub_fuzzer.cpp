// The engine's JPEG XL walk in the mode that the input's last bytes choose.
// An input that is neither a container nor a bare codestream is put behind
// the container's signature, so that every run walks boxes.
#include "boxed_checks.h"

#include "scrub/jxl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const privacy::photo_format jxl{"jxl", privacy::is_jxl, privacy::check_jxl, privacy::scrub_jxl,
                                    privacy::jxl_exif};
    if (privacy::is_jxl(input.file)) {
        fuzz::check_boxed_scrub(jxl, input.file, input.mode, false);
        return 0;
    }
    const std::uint8_t signature[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    fuzz::check_boxed_scrub(jxl, fuzz::behind(signature, input.file), input.mode, false);
    return 0;
}
