/*
 * Parses one nesting level at a time into records that hold offsets, not bytes, so going deeper
 * needs the same span again. walk_boxes steps from box to box through read_box, which hands a
 * short window to read_box_header_at; child_boxes starts the next level inside a parent's payload.
 * field_reader then takes fields out of a payload, and since its failure sticks, a caller can
 * check `ok` once after several reads.
 */
#include "boxes.h"

#include <algorithm>
#include <cstring>

namespace privacy {

using velmora::byte_span;
using velmora::fits;

namespace {

constexpr std::uint64_t LARGESIZE_SIZE = 8;
constexpr std::uint32_t SIZE_TO_END = 0;
constexpr std::uint32_t SIZE_IS_LARGE = 1;

std::uint64_t read_be64(byte_span bytes, std::uint64_t offset)
{
    // The high half is widened first: shifting a 32-bit value by 32 is undefined.
    return std::uint64_t{velmora::read_be32(bytes, offset)} << 32 | velmora::read_be32(bytes, offset + 4);
}

// The box that starts at `at`, or nothing when its header or body does not
// fit before `end`.
std::optional<box> read_box(byte_span bytes, std::uint64_t at, std::uint64_t end, unsigned depth)
{
    if (at > end || end > bytes.size())
        return std::nullopt;
    return read_box_header_at(bytes.subspan(at, std::min(end - at, BOX_HEADER_MAX)), at, end, depth);
}

} // namespace

std::optional<box> read_box_header_at(byte_span head, std::uint64_t offset, std::uint64_t end, unsigned depth)
{
    // Two limits apply: the range bounds what the box may claim, `head` bounds what can be read
    // here.
    if (offset > end || !fits(end - offset, 0, BOX_HEADER_SIZE) || !fits(head.size(), 0, BOX_HEADER_SIZE))
        return std::nullopt;
    const std::uint64_t room = end - offset;
    box b;
    b.offset = offset;
    b.depth = depth;
    b.header_size = BOX_HEADER_SIZE;
    std::copy_n(head.begin() + 4, 4, b.type.begin());
    const std::uint32_t size = velmora::read_be32(head, 0);
    // A size field of 1 with a largesize of 40 gives a 16-byte header and 24 bytes of payload; a
    // size of 0 at offset 100 in a range ending at 160 gives 60.
    if (size == SIZE_IS_LARGE) {
        if (!fits(room, 0, BOX_HEADER_SIZE + LARGESIZE_SIZE) ||
            !fits(head.size(), 0, BOX_HEADER_SIZE + LARGESIZE_SIZE))
            return std::nullopt;
        b.size = read_be64(head, BOX_HEADER_SIZE);
        b.header_size += LARGESIZE_SIZE;
        b.large = true;
    } else if (size == SIZE_TO_END) {
        b.size = room;
        b.to_end = true;
    } else {
        b.size = size;
    }
    // The user type follows the largesize if there is one, so it starts at 8 or 16, which
    // header_size holds by now.
    if (b.is("uuid")) {
        if (!fits(room, b.header_size, UUID_SIZE) || !fits(head.size(), b.header_size, UUID_SIZE))
            return std::nullopt;
        std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(b.header_size), UUID_SIZE,
                    b.user_type.begin());
        b.header_size += UUID_SIZE;
    }
    // Must wait until header_size is final. It keeps payload_size() from wrapping, and as a box is
    // thus at least 8 bytes, walk_boxes moves forward on each step.
    if (b.size < b.header_size || !fits(room, 0, b.size))
        return std::nullopt;
    return b;
}

std::optional<std::vector<box>> walk_boxes(byte_span bytes, std::uint64_t begin, std::uint64_t end,
                                           unsigned depth)
{
    if (depth > MAX_BOX_DEPTH || end > bytes.size() || begin > end)
        return std::nullopt;
    std::vector<box> boxes;
    for (std::uint64_t at = begin; at < end;) {
        const std::optional<box> b = read_box(bytes, at, end, depth);
        if (!b)
            return std::nullopt;
        boxes.push_back(*b);
        at = b->end();
    }
    return boxes;
}

std::optional<std::vector<box>> child_boxes(byte_span bytes, const box &parent, std::uint64_t skip)
{
    // A skip of exactly the payload size gives an empty list, not a failure.
    if (skip > parent.payload_size())
        return std::nullopt;
    return walk_boxes(bytes, parent.payload_offset() + skip, parent.end(), parent.depth + 1);
}

const box *find_box(const std::vector<box> &boxes, std::string_view type)
{
    const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const box &b) { return b.is(type); });
    // The pointer is into `boxes` and is valid only while that vector stays unchanged.
    return found != boxes.end() ? &*found : nullptr;
}

std::optional<full_box_header> read_full_box_header(byte_span bytes, const box &b)
{
    if (b.payload_size() < FULL_BOX_HEADER_SIZE)
        return std::nullopt;
    const std::uint32_t word = velmora::read_be32(bytes, b.payload_offset());
    // 0x01000002 gives version 1 and flags 2.
    return full_box_header{static_cast<std::uint8_t>(word >> 24), word & 0xFFFFFF};
}

std::uint64_t field_reader::number(unsigned size)
{
    // A failed read leaves `at` where it was.
    if (!ok || size > 8 || !fits(end, at, size)) {
        ok = false;
        return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value = value << 8 | bytes[at + i];
    at += size;
    return value;
}

std::string_view field_reader::text()
{
    if (!ok)
        return {};
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = bytes.begin() + static_cast<std::ptrdiff_t>(end);
    const auto nul = std::find(first, last, std::uint8_t{0});
    const std::string_view found(reinterpret_cast<const char *>(bytes.data() + at),
                                 static_cast<std::size_t>(nul - first));
    // "abc" with its NUL moves `at` by 4, without one by 3. The returned view points into `bytes`.
    at += found.size() + (nul != last ? 1 : 0);
    return found;
}

bool field_reader::skip(std::uint64_t size)
{
    if (!ok || !fits(end, at, size))
        return ok = false;
    at += size;
    return true;
}

std::string type_text(std::string_view type)
{
    std::string text;
    for (const char c : type)
        text.push_back(c >= ' ' && c <= '~' ? c : '?');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void blank_box(std::uint8_t *out, const box &b)
{
    // A user type is not among the bytes kept, so it is zeroed too. Nothing is bounds-checked
    // here: `out` must reach b.end().
    const std::uint64_t sizes = b.large ? BOX_HEADER_SIZE + LARGESIZE_SIZE : BOX_HEADER_SIZE;
    std::memcpy(out + b.offset + 4, "free", 4);
    std::fill(out + b.offset + sizes, out + b.end(), std::uint8_t{0});
}

} // namespace privacy
