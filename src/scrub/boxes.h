// One walk of ISO base media boxes over a span: the photo formats built on
// them (HEIF, AVIF, JPEG XL's container) and, later, video share it. Every
// size is read in 64 bits and checked against the span before it is used.
#pragma once

#include "bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privacy {

// Deeper than any photo or video file nests its boxes.
inline constexpr unsigned MAX_BOX_DEPTH = 16;
inline constexpr std::uint64_t BOX_HEADER_SIZE = 8;
inline constexpr std::uint64_t FULL_BOX_HEADER_SIZE = 4; // version and flags
inline constexpr std::uint64_t UUID_SIZE = 16;

using box_type = std::array<char, 4>;

struct box {
    std::uint64_t offset = 0;      // where it starts in the span
    std::uint64_t size = 0;        // header and payload
    std::uint64_t header_size = 0; // size and type, largesize and user type when present
    box_type type{};
    std::array<std::uint8_t, UUID_SIZE> user_type{}; // for `uuid` boxes
    unsigned depth = 0;                              // 0 for the boxes of the walked range
    bool to_end = false;                             // its size said "to the end of the range"
    bool large = false;                              // its size came as a 64-bit largesize

    std::uint64_t payload_offset() const { return offset + header_size; }
    std::uint64_t payload_size() const { return size - header_size; }
    std::uint64_t end() const { return offset + size; }
    bool is(std::string_view name) const
    {
        return name.size() == 4 && std::string_view(type.data(), 4) == name;
    }
};

// The longest header: size, type, largesize and user type.
inline constexpr std::uint64_t BOX_HEADER_MAX = 32;

// The box whose header starts `head`: the bytes at `offset` of a larger file
// read through a window, as many as it holds up to BOX_HEADER_MAX, in a range
// that ends at `end` (a size of zero runs to it). Nothing when the header is
// cut short or the box runs past `end`.
std::optional<box> read_box_header_at(velmora::byte_span head, std::uint64_t offset, std::uint64_t end,
                                      unsigned depth = 0);

// The boxes one after another in `bytes` from `begin` to `end`, or nothing
// when one runs past `end`, is shorter than its header, or `depth` passes
// MAX_BOX_DEPTH. A size of zero runs to `end`.
std::optional<std::vector<box>> walk_boxes(velmora::byte_span bytes, std::uint64_t begin, std::uint64_t end,
                                           unsigned depth = 0);

// The boxes inside `parent`, after `skip` bytes of its payload (a full box's
// version and flags, or fields of its own).
std::optional<std::vector<box>> child_boxes(velmora::byte_span bytes, const box &parent,
                                            std::uint64_t skip = 0);

// The first box of `type` among `boxes`, or null.
const box *find_box(const std::vector<box> &boxes, std::string_view type);

// A full box's version and flags.
struct full_box_header {
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
};

std::optional<full_box_header> read_full_box_header(velmora::byte_span bytes, const box &b);

// Big-endian fields read one after another within a range; a read past it
// makes the reader fail, and every later read gives 0.
struct field_reader {
    velmora::byte_span bytes;
    std::uint64_t at = 0;
    std::uint64_t end = 0;
    bool ok = true;

    field_reader(velmora::byte_span bytes_, std::uint64_t begin, std::uint64_t end_)
        : bytes(bytes_), at(begin), end(end_)
    {
        ok = end <= bytes.size() && begin <= end;
    }

    // An unsigned field of `size` bytes (0 to 8): 0 for a size of 0.
    std::uint64_t number(unsigned size);
    // A text up to its NUL, which is passed over, or to the end: writers
    // leave the last one unterminated.
    std::string_view text();
    bool skip(std::uint64_t size);
};

// A box type as text for findings and notes: trailing spaces dropped, and a
// byte that is no printable ASCII shown as '?'.
std::string type_text(std::string_view type);

// Renames the box at `b` to `free` in `out` and zeroes all that follows its
// size fields, so that a reader passes over it and every offset stays.
void blank_box(std::uint8_t *out, const box &b);

} // namespace privacy
