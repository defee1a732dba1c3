// The photo formats the engine knows beside JPEG and PNG. Each is walked
// whole in memory behind the same three operations, so that the interface,
// the check and the tool need no word of any one of them.
#pragma once

#include "facts.h"
#include "private_copy.h"

#include "bytes.h"
#include "velmora_scrub.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace privacy {

// As many first bytes as any format's signature test looks at.
inline constexpr std::size_t FORMAT_SIGNATURE_SIZE = VELMORA_SCRUB_SIGNATURE_SIZE;

struct format_copy {
    bool readable = false;           // false when the structure cannot be walked to its end
    std::vector<std::uint8_t> bytes; // the copy
    std::vector<std::string> notes;  // what the run must tell: parts removed whole
};

// The EXIF block (a TIFF header and its directories) of a photo's main image:
// where it lies in the file, or a copy put together when the file holds it in
// pieces or in a form the report cannot read as it is.
struct exif_block {
    velmora::byte_span in_file;
    std::vector<std::uint8_t> built; // when not empty, the block

    velmora::byte_span bytes() const { return built.empty() ? in_file : velmora::byte_span(built); }
};

struct photo_format {
    const char *name; // "webp", "heif", "avif", "jxl", "tiff"
    // Whether the file's first bytes (at most FORMAT_SIGNATURE_SIZE) announce it.
    bool (*recognise)(velmora::byte_span head);
    // Every fact the file holds, in its order; nothing when it cannot be walked.
    std::optional<fact_list> (*check)(velmora::byte_span file);
    // The copy without what `mode` (the library's numbers) removes.
    format_copy (*scrub)(velmora::byte_span file, int mode, const strip_extras &extras);
    // The main image's EXIF block, for the report and the GPS test; nothing
    // when it holds none.
    std::optional<exif_block> (*exif)(velmora::byte_span file);
};

// The format the first bytes announce, or null.
const photo_format *format_of(velmora::byte_span head);

// The same for the EXIF report and the GPS test, which read PNG's too
// (whose check and copy are the engine's PNG passes, not a row's).
const photo_format *exif_format_of(velmora::byte_span head);

} // namespace privacy
