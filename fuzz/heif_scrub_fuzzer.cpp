// The engine's HEIF and AVIF walk in the mode that the input's last bytes
// choose. An input without a HEIF `ftyp` box is put behind one, so that
// every run walks the boxes after it.
#include "boxed_checks.h"

#include "scrub/heif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const privacy::photo_format heif{"heif", privacy::is_heif, privacy::check_heif, privacy::scrub_heif,
                                     privacy::heif_exif};
    if (privacy::is_heif(input.file) || privacy::is_avif(input.file)) {
        fuzz::check_boxed_scrub(heif, input.file, input.mode, true);
        return 0;
    }
    const std::uint8_t ftyp[] = {0,   0,   0, 20, 'f', 't', 'y', 'p', 'h', 'e',
                                 'i', 'c', 0, 0,  0,   0,   'm', 'i', 'f', '1'};
    fuzz::check_boxed_scrub(heif, fuzz::behind(ftyp, input.file), input.mode, true);
    return 0;
}
