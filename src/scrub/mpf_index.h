// The index of a multi-picture file: where its embedded images lie, and how
// to point it at them again once the images before them changed length.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace privacy {

inline constexpr std::uint8_t MPF_IDENTIFIER[] = {'M', 'P', 'F', 0};
// From the APP2 segment's FF to the MPF block's TIFF header.
inline constexpr std::uint64_t MPF_TIFF_START = 8;

struct mpf_image {
    std::uint32_t number; // 1 for the first entry
    std::uint64_t start;  // in the file; 0 for the first image
    std::uint64_t size;
    std::uint64_t entry_at; // the entry's offset in the MPF TIFF block
};

struct mpf_index {
    bool big_endian = false;
    std::vector<mpf_image> images;
};

// Whether the segment payload (after the length field) is an MPF block.
bool is_mpf_payload(velmora::byte_span payload);

// The index of the MPF APP2 segment at `segment_pos` of `file`; nothing when
// it does not parse. Images need not lie within the file.
std::optional<mpf_index> read_mpf_index(velmora::byte_span file, std::uint64_t segment_pos);

// Writes an entry's size and offset (relative to the TIFF header) into the
// MPF TIFF block `tiff`.
void write_mpf_entry(std::span<std::uint8_t> tiff, bool big_endian, std::uint64_t entry_at,
                     std::uint32_t size, std::uint32_t offset);

} // namespace privacy
