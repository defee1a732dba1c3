// What the harnesses of the box-based formats require of one: a copy only of
// what the check can walk, holding nothing its mode removes, scrubbed again
// without refusal; HEIF copies keep every offset; the EXIF block lies in the
// file, or is joined from it no larger; and the box walk covers what it walks.
#pragma once

#include "checks.h"
#include "harness.h"
#include "strip.h"
#include "velmora_exif.h"

#include "scrub/boxes.h"
#include "scrub/formats.h"

#include <cstdint>
#include <vector>

namespace fuzz {

inline void check_boxed_scrub(const privacy::photo_format &format, velmora::byte_span file, int mode,
                              bool same_size)
{
    if (!velmora::is_valid_mode(mode))
        mode = EXIF_STRIP_ALL;
    // The scrub may refuse what the check reads (an item it cannot reach is
    // unverified there), never the other way round.
    const auto before = format.check(file);
    const privacy::format_copy copy = format.scrub(file, mode, {});
    require(!copy.readable || before.has_value(), "what the scrub walks, the check walks");
    if (copy.readable) {
        require(!same_size || copy.bytes.size() == file.size(), "the copy keeps every offset");
        const auto after = format.check(copy.bytes);
        require(after.has_value(), "the copy can be checked");
        for (const privacy::fact &f : *after)
            require(!privacy::mode_removes(mode, f.what), "the copy holds nothing its mode removes", f.where);
        require(format.scrub(copy.bytes, mode, {}).readable, "a copy can be scrubbed again");
    }
    if (const auto block = format.exif(file)) {
        const velmora::byte_span found = block->in_file;
        require(!block->built.empty() || found.empty() ||
                    (found.data() >= file.data() && found.data() + found.size() <= file.data() + file.size()),
                "the EXIF block lies within the file");
        require(block->bytes().size() <= file.size(), "the EXIF block is no larger than the file");
    }
    if (const auto boxes = privacy::walk_boxes(file, 0, file.size())) {
        std::uint64_t at = 0;
        for (const privacy::box &b : *boxes) {
            require(b.offset == at && b.header_size <= b.size, "boxes follow one another");
            at = b.end();
        }
        require(at == file.size(), "the boxes cover the walked range");
    }
}

// `file` behind `head`, unless it already starts as the format wants.
inline std::vector<std::uint8_t> behind(velmora::byte_span head, velmora::byte_span file)
{
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

} // namespace fuzz
