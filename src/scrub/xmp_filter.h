// XMP packets read with an XML parser: the properties that place a photo or
// name its camera are found by namespace and name, and a copy of the packet
// can be written without them.
#pragma once

#include "facts.h"

#include "bytes.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace privacy {

// Checking removes nothing and lists every fact.
inline constexpr int CHECK_ONLY = -1;

struct xmp_result {
    bool parsed = false;
    fact_list facts; // `where` as "xmp:prefix:Name"; under a mode only what it removes
    bool changed = false;
    std::string packet; // the packet without them, when changed
};

// Reads `packet` and, under a strip `mode` (1 or 2), writes it again without
// the properties (elements or attributes) that the mode removes. A packet
// with a document type declaration is not parsed: XMP has none, and refusing
// it closes the door to entity expansion.
xmp_result filter_xmp(velmora::byte_span packet, int mode);

// One extension chunk of an image's extended XMP: its payload after the
// identifier (GUID, full length, offset, data), and where it lies in the file.
struct xmp_extension_chunk {
    velmora::byte_span payload;
    std::uint64_t file_offset;
};

// Reads an image's extended XMP, each packet put together from its chunks
// by GUID and offset as readers do. `parsed` is false when a packet lacks a
// chunk or does not parse; `changed` when a strip `mode` removes something,
// and `facts` are placed at their offsets in the file. No packet is written:
// what changes goes whole.
xmp_result filter_extended_xmp(std::span<const xmp_extension_chunk> chunks, int mode);

// Reads `packet` as filter_xmp does, but parses every packet, whatever its
// text: filter_xmp is this for any packet that could name what `mode` takes.
xmp_result filter_xmp_parsed(velmora::byte_span packet, int mode);

// A word that what a name means is read by, with the kind a name holding it
// may mean; `ns` is set for a name that means it only as the whole local
// name in that namespace. A part means it anywhere in a name, a whole word
// only as one of the name's words.
struct meaning_word {
    std::string_view word;
    fact_kind what;
    std::string_view ns;
    bool whole_word = false;
};

// Every such word of meaning_of_name and of the XMP filter.
std::span<const meaning_word> meaning_words();

// False only when no word of meaning_words() of a kind that `mode` removes
// (CHECK_ONLY: of any kind) appears in the packet's text, in any case (a
// whole word where no lower-case letter joins it to its neighbours): then no
// name in it can mean one. Always true for a packet with a NUL byte, as
// UTF-16 spells names with NULs between their letters.
bool xmp_may_name_removed(velmora::byte_span packet, int mode);

// What a name means by its words ("GPSLatitude", "CountryCode", "LensModel",
// "BodySerialNumber"), in XMP or any other store of named texts; nothing for
// names that place nothing and name no device.
std::optional<fact_kind> meaning_of_name(std::string_view name);

} // namespace privacy
