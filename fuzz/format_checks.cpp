/*
 * Runs a format's check and scrub on the same file and holds the two to each other, then feeds the
 * copy back through both. A source that the check cannot walk ends the run with an empty result.
 */
#include "format_checks.h"

#include "harness.h"
#include "strip.h"
#include "velmora_exif.h"

#include <string>

namespace fuzz {

std::vector<std::uint8_t> check_format_scrub(const privacy::photo_format &format, velmora::byte_span file,
                                             int mode)
{
    // Done before any scrub, so that the scrub and mode_removes judge by the same mode.
    if (!velmora::is_valid_mode(mode))
        mode = EXIF_STRIP_ALL;
    const auto before = format.check(file);
    for (const bool drop_orientation : {false, true}) {
        const privacy::format_copy copy = format.scrub(file, mode, {false, drop_orientation});
        require(copy.readable == before.has_value(), "the scrub and the check walk alike");
        if (!copy.readable)
            return {};
        const auto after = format.check(copy.bytes);
        require(after.has_value(), "the copy can be checked");
        // Facts of a kind that this mode keeps may remain in the copy.
        for (const privacy::fact &f : *after)
            require(!privacy::mode_removes(mode, f.what), "the copy holds nothing its mode removes", f.where);
        // Not byte for byte the same: the EXIF blanking that WebP shares
        // with JPEG compacts overlapping directories anew each time.
        const auto again = format.scrub(copy.bytes, mode, {false, drop_orientation});
        require(again.readable, "a copy can be scrubbed again");
        if (!drop_orientation)
            return copy.bytes;
    }
    return {};
}

} // namespace fuzz
