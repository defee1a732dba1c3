// HEIF, AVIF and JPEG XL in the mode that a hash of the input chooses: the
// check and the scrub walk alike, a copy holds nothing its mode removes,
// HEIF copies keep every offset, and the EXIF block lies within the file.
#include "checks.h"
#include "harness.h"
#include "strip.h"
#include "velmora_exif.h"

#include "scrub/boxes.h"
#include "scrub/heif.h"
#include "scrub/jxl.h"

#include <algorithm>

namespace {

using velmora::byte_span;

void require_clean(const std::optional<privacy::fact_list> &facts, int mode, const char *what)
{
    fuzz::require(facts.has_value(), what, "the copy cannot be checked");
    for (const privacy::fact &f : *facts)
        fuzz::require(!privacy::mode_removes(mode, f.what), what, f.where);
}

void require_within(byte_span file, const std::optional<byte_span> &part, const char *what)
{
    if (part)
        fuzz::require(part->data() >= file.data() && part->data() + part->size() <= file.data() + file.size(),
                      what);
}

void heif_run(byte_span file, int mode)
{
    const auto before = privacy::check_heif(file);
    const privacy::format_copy copy = privacy::scrub_heif(file, mode, {});
    fuzz::require(!copy.readable || before.has_value(), "HEIF: what the scrub walks, the check walks");
    if (copy.readable) {
        fuzz::require(copy.bytes.size() == file.size(), "HEIF: the copy keeps every offset");
        require_clean(privacy::check_heif(copy.bytes), mode, "HEIF: the copy holds nothing its mode removes");
    }
    require_within(file, privacy::heif_exif(file), "HEIF: the EXIF block lies within the file");
}

void jxl_run(byte_span file, int mode)
{
    const auto before = privacy::check_jxl(file);
    const privacy::format_copy copy = privacy::scrub_jxl(file, mode, {});
    fuzz::require(!copy.readable || before.has_value(), "JPEG XL: what the scrub walks, the check walks");
    if (copy.readable)
        require_clean(privacy::check_jxl(copy.bytes), mode,
                      "JPEG XL: the copy holds nothing its mode removes");
    require_within(file, privacy::jxl_exif(file), "JPEG XL: the EXIF block lies within the file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    const int mode = velmora::is_valid_mode(input.mode) ? input.mode : EXIF_STRIP_ALL;
    // Each walk reads whatever the signature says, so that a mutation of the
    // first bytes does not end the run before the boxes.
    heif_run(input.file, mode);
    jxl_run(input.file, mode);
    if (const auto boxes = privacy::walk_boxes(input.file, 0, input.file.size())) {
        std::uint64_t at = 0;
        for (const privacy::box &b : *boxes) {
            fuzz::require(b.offset == at && b.header_size <= b.size, "boxes follow one another");
            at = b.end();
        }
        fuzz::require(at == input.file.size(), "the boxes cover the walked range");
    }
    return 0;
}
