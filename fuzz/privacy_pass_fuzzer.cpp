// The tool's privacy pass and its parsers, in the mode that a hash of the
// input chooses: the pass never fails on what the check could read, its copy
// can be checked again, holds nothing that the mode removes, and its
// multi-picture index still names its images.
#include "checks.h"
#include "file_io.h"
#include "harness.h"
#include "oracles.h"
#include "strip.h"
#include "velmora_exif.h"

#include "scrub/file_check.h"
#include "scrub/iptc_filter.h"
#include "scrub/jpeg_privacy.h"
#include "scrub/xmp_filter.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Under gps a trailer that cannot be read stays, named as unverified.
bool kept_unread_trailer(const privacy::fact &f, int mode)
{
    return mode == EXIF_STRIP_GPS && f.what == privacy::fact_kind::unchecked &&
           (f.where == "trailer" || f.where.ends_with(".trailer"));
}

void require_clean(velmora::byte_span copy, int mode, const char *what)
{
    const auto facts = privacy::check_bytes(copy);
    fuzz::require(facts.has_value(), what, "the copy cannot be checked");
    for (const privacy::fact &f : *facts)
        fuzz::require(!privacy::mode_removes(mode, f.what) || kept_unread_trailer(f, mode), what, f.where);
}

// A second opinion that shares no code with the pass: what a plain reader
// finds in the copy. Under gps a part left unread stays, and the check says so.
void require_plainly_clean(velmora::byte_span copy, int mode)
{
    const std::vector<std::string> found = fuzz::plain_privacy_finds(copy, mode != EXIF_STRIP_GPS);
    if (found.empty())
        return;
    const auto facts = privacy::check_bytes(copy).value_or(privacy::fact_list{});
    const bool said_unread =
        mode == EXIF_STRIP_GPS && std::any_of(facts.begin(), facts.end(), [](const privacy::fact &f) {
            return f.what == privacy::fact_kind::vendor || f.what == privacy::fact_kind::unchecked;
        });
    fuzz::require(said_unread, "a plain reader finds nothing in the copy that its mode removes",
                  found.front());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto input = fuzz::split_strip_input({data, size});
    // The tool passes only the three modes; the rest stand for the first.
    const int mode = velmora::is_valid_mode(input.mode) ? input.mode : EXIF_STRIP_ALL;
    const auto before = privacy::check_bytes(input.file);
    if (velmora::has_jpeg_signature(input.file)) {
        const auto copy = privacy::privacy_pass_jpeg(input.file, {mode, false});
        fuzz::require(copy.readable == before.has_value(), "the pass and the check walk alike");
        if (copy.readable) {
            const std::vector<std::uint8_t> whole = privacy::whole_copy(copy);
            // The judges that share no code with the pass speak first, so
            // that a finding names one of them wherever they see it.
            require_plainly_clean(whole, mode);
            const std::string mpf = fuzz::mpf_fault(input.file, whole);
            fuzz::require(mpf.empty(), "every multi-picture entry lands on its image in the copy", mpf);
            require_clean(whole, mode, "the privacy copy holds nothing its mode removes");
        }
    }
    const privacy::xmp_result xmp = privacy::filter_xmp(input.file, mode);
    if (xmp.changed) {
        const std::string &text = xmp.packet;
        const privacy::xmp_result again =
            privacy::filter_xmp({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()}, mode);
        fuzz::require(again.parsed && !again.changed,
                      "a rewritten packet parses and keeps nothing to remove");
    }
    fuzz::bytes photoshop(std::begin(privacy::PHOTOSHOP_IDENTIFIER), std::end(privacy::PHOTOSHOP_IDENTIFIER));
    photoshop.insert(photoshop.end(), input.file.begin(), input.file.end());
    const privacy::photoshop_result resources = privacy::filter_photoshop(photoshop, mode);
    if (resources.changed) {
        const privacy::photoshop_result again = privacy::filter_photoshop(resources.payload, mode);
        fuzz::require(again.parsed && !again.changed, "rebuilt resources parse and keep nothing to remove");
    }
    return 0;
}
