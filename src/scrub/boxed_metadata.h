// The metadata payloads that box-based formats carry as they are: an EXIF
// payload (a 4-byte offset to its TIFF header, then the block) and an XMP
// packet, read and rewritten at the same length.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace privacy {

// The bytes before the TIFF header's offset in an EXIF item or box.
inline constexpr std::uint64_t EXIF_HEADER_OFFSET_SIZE = 4;

// Where the TIFF block of an EXIF payload starts, when it lies within it.
std::optional<std::uint64_t> exif_tiff_start(velmora::byte_span payload);

// The facts of an EXIF payload, `where` below "exif.", each offset from the
// payload's start; nothing when its TIFF block cannot be found.
std::optional<fact_list> exif_payload_facts(velmora::byte_span payload);

// A payload of `size` bytes with an empty TIFF block, or zeros when it is too
// short for one.
std::vector<std::uint8_t> emptied_exif_payload(std::uint64_t size);

// The payload once `mode` (1 or 2) has removed its facts, the same size;
// nothing when its TIFF block cannot be found.
std::optional<std::vector<std::uint8_t>> blanked_exif_payload(velmora::byte_span payload, int mode);

// An XMP packet that says nothing.
extern const std::string EMPTY_XMP_PACKET;

// `packet` padded with spaces to `size` bytes, or nothing when it is longer.
std::optional<std::vector<std::uint8_t>> padded_packet(const std::string &packet, std::uint64_t size);

// The packet once `mode` (0, 1 or 2) has removed its facts, at its own size:
// filtered where it parses, else empty, else spaces. `emptied` tells whether
// the packet could not be filtered and says nothing now.
std::vector<std::uint8_t> same_size_xmp(velmora::byte_span packet, int mode, bool &emptied);

// Whether every byte is zero: the state a scrub leaves an item it empties in.
bool all_zero(velmora::byte_span bytes);

} // namespace privacy
