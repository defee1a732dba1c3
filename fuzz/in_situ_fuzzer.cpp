// strip --in-situ's plan, in the mode that a hash of the input chooses:
// whenever it is ready, the file with its writes made is exif_strip's copy,
// byte for byte, and no write reaches outside the file.
#include "checks.h"
#include "harness.h"
#include "in_situ.h"
#include "velmora_exif.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const velmora::in_situ_plan plan = velmora::plan_in_situ(input.file, input.file.size(), input.mode);
    if (plan.answer != velmora::in_situ_answer::ready)
        return 0;
    fuzz::bytes edited(input.file.begin(), input.file.end());
    for (const velmora::planned_write &write : plan.writes) {
        fuzz::require(velmora::fits(edited.size(), write.offset, write.bytes.size()),
                      "an in-situ write lies within the file",
                      std::to_string(write.offset) + "+" + std::to_string(write.bytes.size()));
        std::copy(write.bytes.begin(), write.bytes.end(),
                  edited.begin() + static_cast<std::ptrdiff_t>(write.offset));
    }
    static const fuzz::memory_file source("in-situ-source");
    static const fuzz::memory_file copy("in-situ-copy");
    source.replace(input.file);
    fuzz::require(exif_strip(source.path(), copy.path(), input.mode) == 0,
                  "exif_strip writes a copy of a file that the in-situ plan takes");
    fuzz::require(copy.contents() == edited, "the in-situ writes give exif_strip's copy");
    return 0;
}
