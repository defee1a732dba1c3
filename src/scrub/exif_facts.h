// The facts in an EXIF segment's TIFF block beyond what the library's modes
// blank: the GPS pointer of IFD1, the serial numbers, owner and maker note of
// every Exif directory, and IFD1's device texts. Directories are reached as
// the library's reader reaches them: every Exif pointer, each directory once.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace privacy {

struct byte_range {
    std::uint64_t offset;
    std::uint64_t size;
};

// A maker note's directory, in the block's offsets and the note's byte order.
struct note_directory {
    std::uint64_t offset;
    std::uint16_t count;
    bool big_endian;
};

struct exif_fact {
    fact found;                     // `where` below the block: "gps", "ifd1.make"
    std::vector<byte_range> blanks; // what zeroing removes it: entry and value
    // For an entry of a maker note: its directory, closed up once the entry
    // is zero, as readers give up on a note with an entry of type 0.
    std::optional<note_directory> closes = std::nullopt;
};

std::vector<exif_fact> find_exif_facts(velmora::byte_span tiff);

// The tool's strip of the block in `mode` (1 or 2), in `out`, a same-sized
// copy: the library's blanking, then every fact that the mode removes.
void blank_exif_facts(velmora::byte_span tiff, std::span<std::uint8_t> out, int mode);

// IFD0's Orientation as the library's reader takes it (the last entry, read
// by its type), when it is one from 1 to 8.
std::optional<std::uint16_t> exif_orientation(velmora::byte_span tiff);

// The payload of an EXIF APP1 segment holding only `orientation`.
std::vector<std::uint8_t> orientation_only_exif(std::uint16_t orientation);

} // namespace privacy
