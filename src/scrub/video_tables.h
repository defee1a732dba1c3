// Where a track's samples lie, read through the reader's window: the sample
// tables of a track in the movie box, and the track runs of a fragment.
#pragma once

#include "boxes.h"

#include "file_io.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace privacy {

// Fields and box headers at a position of the file; nothing when they do not
// lie within it or the read fails.
std::optional<std::uint32_t> read_u32_at(velmora::byte_reader &file, std::uint64_t pos);
std::optional<std::uint64_t> read_u64_at(velmora::byte_reader &file, std::uint64_t pos);
std::optional<box> read_box_at(velmora::byte_reader &file, std::uint64_t pos, std::uint64_t end);

struct sample_tables {
    std::optional<box> stsz, stco, stsc; // stco or co64
};

// A fragmented track's default sample size, from its `trex` box.
struct fragment_defaults {
    std::uint32_t track_id;
    std::uint32_t sample_size;
};

// Takes the offset and length of samples that follow one another; returns
// false to stop.
using sample_run = std::function<bool(std::uint64_t offset, std::uint64_t length)>;

// Calls `each` with every chunk's samples; false when the tables cannot be
// read or point outside the file. A track without tables has no sample here.
bool for_each_chunk(velmora::byte_reader &file, const sample_tables &tables, const sample_run &each);

// Calls `each` with the track and the samples of every track run of `moof`.
bool for_each_fragment_run(
    velmora::byte_reader &file, const box &moof, const std::vector<fragment_defaults> &defaults,
    const std::function<void(std::uint32_t track, std::uint64_t offset, std::uint64_t length)> &each);

} // namespace privacy
