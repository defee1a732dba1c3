// A camera's APP5 "RMETA" record: fields its owner named, with texts and menu
// numbers for values (a sign's site, a road's name, a place). Fields whose
// names say where are blanked in place under gps; the rest stays.
#pragma once

#include "vendor_records.h"

#include "bytes.h"

#include <cstdint>
#include <optional>

namespace privacy {

// The record in an APP5 `payload` (after the length field) that lies at
// `base` of the bytes its facts and blanks are placed in; nothing when the
// payload is no RMETA field record (another layout, or a later part of a
// recording, which holds sound or barcodes).
std::optional<vendor_record> read_rmeta(velmora::byte_span payload, std::uint64_t base);

} // namespace privacy
