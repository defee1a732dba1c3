/*
 * Writes the stripped copy of one source to a descriptor. PNG files and exact copies go straight
 * to the library's writer; anything else is loaded whole, rewritten in memory by the JPEG pass,
 * then written and flushed.
 */
#include "private_copy.h"

#include "jpeg_privacy.h"

#include "output_file.h"

#include <algorithm>
#include <optional>

namespace privacy {
namespace {

// The whole source, window by window.
std::optional<std::vector<std::uint8_t>> load_all(velmora::byte_reader &file)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(file.size());
    for (std::uint64_t at = 0; at < file.size();) {
        const std::uint64_t n = std::min(velmora::READ_WINDOW_SIZE, file.size() - at);
        const auto piece = file.bytes(at, n);
        if (!piece)
            return std::nullopt;
        bytes.insert(bytes.end(), piece->begin(), piece->end());
        at += n;
    }
    return bytes;
}

} // namespace

velmora::io_result write_private_copy(velmora::byte_reader &file, velmora::container kind, int mode,
                                      const strip_extras &extras, int out, std::vector<std::string> &notes)
{
    if (extras.exact || kind == velmora::container::png)
        return velmora::write_stripped(file, kind, mode, out);
    const auto source = load_all(file);
    if (!source) {
        const velmora::io_result why = file.read_failure();
        // An io_result tests false when it holds a fault. A load that failed without one is
        // reported as a changed file.
        return !why ? why : velmora::io_result{velmora::fault::changed, 0};
    }
    const jpeg_outcome copy = privacy_pass_jpeg(*source, {mode, extras.drop_orientation});
    if (!copy.readable)
        return {velmora::fault::malformed, 0};
    notes = copy.notes;
    velmora::output_file output(out);
    if (const velmora::io_result written = output.write(copy.bytes); !written)
        return written;
    if (const velmora::io_result flushed = output.flush(); !flushed)
        return flushed;
    // Asked last, so that a change during the load or the write is noticed. The copy is already in
    // `out` by then, so the caller must not keep it on failure.
    return file.unchanged() ? velmora::io_result{} : velmora::io_result{velmora::fault::changed, 0};
}

} // namespace privacy
