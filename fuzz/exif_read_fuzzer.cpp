// exif_read gives one well-formed JSON object, and the same text again for
// the same file.
#include "checks.h"
#include "harness.h"

#include "velmora_exif.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const fuzz::memory_file input("read-input");
    input.replace({data, size});
    // The buffer is overwritten by the next call, so keep a copy.
    const std::string first = exif_read(input.path());
    const std::string second = exif_read(input.path());
    const std::string fault = fuzz::report_fault(first);
    fuzz::require(fault.empty(), "exif_read gives one JSON object of the known keys in order",
                  fault + " in " + first);
    fuzz::require(first == second, "exif_read gives the same text twice", first + ", then " + second);
    return 0;
}
