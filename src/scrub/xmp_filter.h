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

// What a name means by its words ("GPSLatitude", "CountryCode", "LensModel",
// "BodySerialNumber"), in XMP or any other store of named texts; nothing for
// names that place nothing and name no device.
std::optional<fact_kind> meaning_of_name(std::string_view name);

} // namespace privacy
