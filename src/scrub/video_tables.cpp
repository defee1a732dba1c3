/*
 * Turns a track's sample tables into byte ranges of the file and hands each range to a callback.
 * for_each_chunk does so for the tables of a whole movie, for_each_fragment_run for the runs
 * inside one `moof`. Both read big-endian numbers through the helpers at the top, where a failed
 * read gives an empty optional that the walks turn into false. Ranges are checked against the
 * file's size before they are handed out, but a walk can still fail after earlier callbacks have
 * run, so a caller must not take their results as complete on false.
 */
#include "video_tables.h"

#include "video_names.h"

#include <algorithm>

namespace privacy {

using velmora::byte_reader;
using velmora::fits;

namespace {

// Track fragment header flags.
constexpr std::uint32_t BASE_DATA_OFFSET = 0x1;
// This bit and the next two each add a four-byte field to the header, in this order, so even a
// field whose value is not used has to be stepped over.
constexpr std::uint32_t SAMPLE_DESCRIPTION_INDEX = 0x2;
constexpr std::uint32_t DEFAULT_SAMPLE_DURATION = 0x8;
constexpr std::uint32_t DEFAULT_SAMPLE_SIZE = 0x10;
// Adds no field; it only changes where offsets count from.
constexpr std::uint32_t DEFAULT_BASE_IS_MOOF = 0x20000;
// Track run flags.
constexpr std::uint32_t DATA_OFFSET = 0x1;
constexpr std::uint32_t FIRST_SAMPLE_FLAGS = 0x4;
constexpr std::uint32_t SAMPLE_DURATION = 0x100;
constexpr std::uint32_t SAMPLE_SIZE = 0x200;
constexpr std::uint32_t SAMPLE_FLAGS = 0x400;
constexpr std::uint32_t SAMPLE_COMPOSITION_TIME_OFFSET = 0x800;

} // namespace

std::optional<std::uint32_t> read_u32_at(byte_reader &file, std::uint64_t pos)
{
    const auto b = file.bytes(pos, 4);
    if (!b)
        return std::nullopt;
    return velmora::read_be32(*b, 0);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::optional<std::uint64_t> read_u64_at(byte_reader &file, std::uint64_t pos)
{
    const auto b = file.bytes(pos, 8);
    if (!b)
        return std::nullopt;
    return static_cast<std::uint64_t>(velmora::read_be32(*b, 0)) << 32 | velmora::read_be32(*b, 4);
}

std::optional<box> read_box_at(byte_reader &file, std::uint64_t pos, std::uint64_t end)
{
    if (!fits(end, pos, BOX_HEADER_SIZE))
        return std::nullopt;
    // Asks for the longest header but never past `end`, so a small box at the very end of its
    // parent can still be read.
    const auto head = file.bytes(pos, std::min<std::uint64_t>(end - pos, BOX_HEADER_MAX));
    if (!head)
        return std::nullopt;
    return read_box_header_at(*head, pos, end);
}

// Joins three tables: `stsc` tells how many samples a chunk has, `stsz` how large they are, `stco`
// or `co64` where the chunk starts. With 8 samples and runs (from chunk 1: 3 each), (from chunk 3:
// 2 each), chunks 1 to 3 take 3, 3 and 2, and a fourth chunk is not visited.
bool for_each_chunk(byte_reader &file, const sample_tables &t, const sample_run &each)
{
    const auto u32 = [&](std::uint64_t pos) { return read_u32_at(file, pos); };
    const auto u64 = [&](std::uint64_t pos) { return read_u64_at(file, pos); };
    if (!t.stsz || !t.stco || !t.stsc)
        return true; // a fragmented file's track
    const auto sample_size = u32(t.stsz->payload_offset() + 4);
    const auto samples = u32(t.stsz->payload_offset() + 8);
    const auto chunks = u32(t.stco->payload_offset() + 4);
    const auto runs = u32(t.stsc->payload_offset() + 4);
    if (!sample_size || !samples || !chunks || !runs)
        return false;
    const std::uint64_t offset_width = code(*t.stco) == fourcc("co64") ? 8 : 4;
    const std::uint64_t sizes = t.stsz->payload_offset() + 12;
    const std::uint64_t offsets = t.stco->payload_offset() + 8;
    const std::uint64_t table = t.stsc->payload_offset() + 8;
    // The counts are widened before multiplying: 2^30 samples of 4 bytes would wrap to 0 in 32
    // bits and pass. With a common sample size there is no size table to check.
    if ((*sample_size == 0 && !fits(t.stsz->end(), sizes, std::uint64_t{*samples} * 4)) ||
        !fits(t.stco->end(), offsets, std::uint64_t{*chunks} * offset_width) ||
        !fits(t.stsc->end(), table, std::uint64_t{*runs} * 12))
        return false;
    std::uint64_t sample = 0;
    std::uint32_t run = 0;
    for (std::uint64_t chunk = 1; chunk <= *chunks && sample<*samples && * runs> 0; ++chunk) {
        // Chunks count from 1, as in the table. A run lasts until the next one's first chunk, so
        // `run` only moves forward; if several start at the same chunk, the last is used.
        while (run + 1 < *runs) {
            const auto first = u32(table + (run + 1) * 12ull);
            if (!first)
                return false;
            if (*first > chunk)
                break;
            ++run;
        }
        const auto per_chunk = u32(table + run * 12ull + 4);
        const auto offset = offset_width == 8 ? u64(offsets + (chunk - 1) * 8)
                                              : std::optional<std::uint64_t>(u32(offsets + (chunk - 1) * 4));
        if (!per_chunk || !offset)
            return false;
        // The last chunk may claim more samples than are left; without the limit, sizes would be
        // read past the checked table.
        const std::uint64_t count = std::min<std::uint64_t>(*per_chunk, *samples - sample);
        std::uint64_t length = 0;
        if (*sample_size != 0) {
            length = count * *sample_size;
        } else {
            for (std::uint64_t i = 0; i < count; ++i) {
                const auto n = u32(sizes + (sample + i) * 4);
                if (!n)
                    return false;
                length += *n;
            }
        }
        sample += count;
        if (!fits(file.size(), *offset, length))
            return false;
        // A callback that returns false ends the walk early with success, so true does not mean
        // that every chunk was seen.
        if (length > 0 && !each(*offset, length))
            return true;
    }
    return true;
}

// Within each `traf`, the `tfhd` sets the track, base and default size that the following `trun`
// boxes build on; a `trun` ahead of it is passed over.
bool for_each_fragment_run(byte_reader &file, const box &moof, const std::vector<fragment_defaults> &defaults,
                           const std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)> &each)
{
    const auto u32 = [&](std::uint64_t pos) { return read_u32_at(file, pos); };
    const auto u64 = [&](std::uint64_t pos) { return read_u64_at(file, pos); };
    const auto next = [&](std::uint64_t pos, std::uint64_t end) { return read_box_at(file, pos, end); };
    // Base for a track fragment that names none: the start of the `moof` for the first, the end of
    // the previous fragment's data after that.
    std::uint64_t data_end = moof.offset;
    for (std::uint64_t pos = moof.payload_offset(); pos < moof.end();) {
        const auto traf = next(pos, moof.end());
        if (!traf)
            return false;
        pos = traf->end();
        if (code(*traf) != fourcc("traf"))
            continue;
        std::uint64_t base = data_end;
        std::uint32_t id = 0;
        std::optional<std::uint32_t> default_size;
        std::uint64_t running = 0;
        bool have_base = false;
        for (std::uint64_t at = traf->payload_offset(); at < traf->end();) {
            const auto b = next(at, traf->end());
            if (!b)
                return false;
            at = b->end();
            if (code(*b) == fourcc("tfhd")) {
                // The top byte of this word is the version; the masks used here lie in the lower
                // 24 bits, so it need not be cut off.
                const auto flags = u32(b->payload_offset());
                const auto track_id = u32(b->payload_offset() + 4);
                if (!flags || !track_id)
                    return false;
                id = *track_id;
                std::uint64_t q = b->payload_offset() + 8;
                if (*flags & BASE_DATA_OFFSET) {
                    const auto explicit_base = u64(q);
                    if (!explicit_base)
                        return false;
                    // Within the file, so that no offset sum below can wrap.
                    if (*explicit_base > file.size())
                        return false;
                    base = *explicit_base;
                    q += 8;
                } else if (*flags & DEFAULT_BASE_IS_MOOF) {
                    base = moof.offset;
                }
                q += (*flags & SAMPLE_DESCRIPTION_INDEX) ? 4 : 0;
                q += (*flags & DEFAULT_SAMPLE_DURATION) ? 4 : 0;
                if (*flags & DEFAULT_SAMPLE_SIZE) {
                    default_size = u32(q);
                    if (!default_size)
                        return false;
                }
                // A size in the header wins over the defaults passed in; among several defaults
                // for one track the last wins.
                if (!default_size) {
                    for (const fragment_defaults &d : defaults)
                        if (d.track_id == id)
                            default_size = d.sample_size;
                }
                running = base;
                have_base = true;
            } else if (code(*b) == fourcc("trun") && have_base) {
                const auto flags = u32(b->payload_offset());
                const auto count = u32(b->payload_offset() + 4);
                if (!flags || !count)
                    return false;
                std::uint64_t q = b->payload_offset() + 8;
                std::uint64_t start = running;
                if (*flags & DATA_OFFSET) {
                    const auto offset = u32(q);
                    if (!offset)
                        return false;
                    // The offset is signed: with a base of 1000, 0xFFFFFFF0 means -16 and the run
                    // starts at 984. The check keeps it from going below the start of the file,
                    // and the unsigned addition then wraps to the right value.
                    const auto delta = static_cast<std::int64_t>(static_cast<std::int32_t>(*offset));
                    if (delta < 0 && static_cast<std::uint64_t>(-delta) > base)
                        return false;
                    start = base + static_cast<std::uint64_t>(delta);
                    q += 4;
                }
                q += (*flags & FIRST_SAMPLE_FLAGS) ? 4 : 0;
                // Number of four-byte fields per sample. With duration and size set it is 2, so
                // sizes lie 8 bytes apart, the first one 4 bytes in.
                const std::uint64_t fields =
                    ((*flags & SAMPLE_DURATION) ? 1 : 0) + ((*flags & SAMPLE_SIZE) ? 1 : 0) +
                    ((*flags & SAMPLE_FLAGS) ? 1 : 0) + ((*flags & SAMPLE_COMPOSITION_TIME_OFFSET) ? 1 : 0);
                if (!fits(b->end(), q, std::uint64_t{*count} * fields * 4))
                    return false;
                std::uint64_t length = 0;
                if (*flags & SAMPLE_SIZE) {
                    const std::uint64_t skip = (*flags & SAMPLE_DURATION) ? 4 : 0;
                    for (std::uint64_t i = 0; i < *count; ++i) {
                        const auto n = u32(q + i * fields * 4 + skip);
                        if (!n)
                            return false;
                        length += *n;
                    }
                } else {
                    // Without any known sample size the length is 0, and the run is not reported.
                    length = std::uint64_t{*count} * default_size.value_or(0);
                }
                if (!fits(file.size(), start, length))
                    return false;
                if (length > 0)
                    each(id, start, length);
                // A following run without its own data offset starts here, so this moves on even
                // when nothing was reported.
                running = start + length;
            }
        }
        data_end = running;
    }
    return true;
}

} // namespace privacy
