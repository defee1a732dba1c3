// The facts in an EXIF segment's TIFF block beyond what the library's modes
// blank: the GPS pointer of IFD1, the serial numbers, owner and maker note of
// every Exif directory, and IFD1's device texts. Directories are reached as
// the library's reader reaches them: every Exif pointer, each directory once.
#pragma once

#include "facts.h"

#include "bytes.h"
#include "tiff.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace privacy {

inline constexpr std::uint16_t TAG_HOST_COMPUTER = 0x013C;
inline constexpr std::uint16_t TAG_MAKER_NOTE = 0x927C;
inline constexpr std::uint16_t TAG_CAMERA_OWNER_NAME = 0xA430;
inline constexpr std::uint16_t TAG_BODY_SERIAL_NUMBER = 0xA431;
inline constexpr std::uint16_t TAG_LENS_SERIAL_NUMBER = 0xA435;
inline constexpr std::uint16_t TAG_CAMERA_SERIAL_NUMBER = 0xC62F;

struct watched_tag {
    std::uint16_t tag;
    const char *name; // the fact's `where` below its directory
    fact_kind what;
};

// The tags that tell a position, a device or a serial number in any EXIF
// block, TIFF files' own directories included. Readers such as exiftool take
// a tag in whichever directory holds it, so every directory is looked
// through for all of them.
inline constexpr watched_tag EXIF_WATCHED_TAGS[] = {
    {velmora::TAG_GPS_POINTER, "gps", fact_kind::position},
    {velmora::TAG_MAKE, "make", fact_kind::device},
    {velmora::TAG_MODEL, "model", fact_kind::device},
    {velmora::TAG_SOFTWARE, "software", fact_kind::device},
    {TAG_HOST_COMPUTER, "host_computer", fact_kind::device},
    {TAG_CAMERA_SERIAL_NUMBER, "camera_serial_number", fact_kind::serial},
    {TAG_BODY_SERIAL_NUMBER, "body_serial_number", fact_kind::serial},
    {TAG_LENS_SERIAL_NUMBER, "lens_serial_number", fact_kind::serial},
    {TAG_CAMERA_OWNER_NAME, "camera_owner_name", fact_kind::serial},
    {TAG_MAKER_NOTE, "maker_note", fact_kind::serial},
};

// The entry of `tag` in `table`, or null.
inline const watched_tag *watched_in(std::span<const watched_tag> table, std::uint16_t tag)
{
    for (const watched_tag &w : table) {
        if (w.tag == tag)
            return &w;
    }
    return nullptr;
}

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
