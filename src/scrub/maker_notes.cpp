#include "maker_notes.h"

#include "vendor_records.h"

#include "tiff.h"
#include "tiff_walk.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;

constexpr std::uint64_t ITEM_SIZE = 4;
// Beyond this many entries a note's directory is not one, in either order.
constexpr std::uint16_t MAX_NOTE_ENTRIES = 512;

// How an entry's value places: as a text or a number that is not zero, as
// one item of an array of 32-bit numbers that is not zero, or as a code of a
// table whose every number names a place.
enum class note_value { text, item, code };

struct note_tag {
    std::uint16_t tag;
    const char *name;
    fact_kind what;
    note_value value = note_value::text;
    std::uint64_t item = 0; // for note_value::item
};

// A layout: the note begins with `header`, or, without one, IFD0's Make with
// `make`; its directory lies at `directory` of it. Offsets count from the
// TIFF block, or, with `own_tiff`, from a TIFF header of its own at that
// place of the note, whose byte order it takes.
struct note_layout {
    const char *maker;
    std::string_view header;
    std::string_view make;
    std::uint64_t directory;
    std::optional<std::uint64_t> own_tiff;
    std::span<const note_tag> tags;
    // Samsung's: a bare directory whose first entry is its version, "0100";
    // its offsets count from the block or from the note, by the model.
    bool samsung = false;
};

// From exiftool's tables, the tags of group Location and the cities that a
// camera's clock is set by.
constexpr note_tag CANON_TAGS[] = {
    {0x0035, "time_zone_city", fact_kind::place, note_value::item,
     2}, // TimeInfo: size, zone, city, summer time
};
constexpr note_tag PANASONIC_TAGS[] = {
    {0x0067, "location", fact_kind::place}, {0x0069, "country", fact_kind::place},
    {0x006B, "state", fact_kind::place},    {0x006D, "city", fact_kind::place},
    {0x006F, "landmark", fact_kind::place}, {0x0080, "city2", fact_kind::place},
};
constexpr note_tag NIKON_TAGS[] = {
    {0x0039, "location_info", fact_kind::place}, // country code and the place's name
};
constexpr note_tag PENTAX_TAGS[] = {
    {0x0023, "hometown_city", fact_kind::place, note_value::code},
    {0x0024, "destination_city", fact_kind::place, note_value::code},
    {0x3006, "hometown_city", fact_kind::place}, // the older models' notes of another maker's layout
};
constexpr note_tag CASIO_TAGS[] = {
    {0x3006, "hometown_city", fact_kind::place},
};
constexpr note_tag SAMSUNG_TAGS[] = {
    {0x0030, "local_location_name", fact_kind::place},
    {0x0031, "location_name", fact_kind::place},
};

constexpr std::string_view NIKON_HEADER{"Nikon\0\x02", 7};
constexpr std::string_view PANASONIC_HEADER{"Panasonic\0", 10};
constexpr std::string_view CASIO_HEADER{"QVC\0", 4};
// Both followed by the byte order, then the directory.
constexpr std::string_view PENTAX_HEADER{"AOC\0", 4};
constexpr std::string_view PENTAX_NEWER_HEADER{"PENTAX \0", 8};

const note_layout LAYOUTS[] = {
    {"nikon", NIKON_HEADER, {}, 0, 10, NIKON_TAGS},
    {"panasonic", PANASONIC_HEADER, {}, 12, std::nullopt, PANASONIC_TAGS},
    {"casio", CASIO_HEADER, {}, 6, std::nullopt, CASIO_TAGS},
    {"pentax", PENTAX_HEADER, {}, 6, std::nullopt, PENTAX_TAGS},
    {"pentax", PENTAX_NEWER_HEADER, {}, 10, std::nullopt, PENTAX_TAGS},
    {"canon", {}, "Canon", 0, std::nullopt, CANON_TAGS},
    {"samsung", {}, {}, 0, std::nullopt, SAMSUNG_TAGS, true},
};

// Samsung's version entry, as the first of the directory in either order.
constexpr std::string_view SAMSUNG_VERSION_BIG{"\0\x01\0\x07\0\0\0\x04"
                                               "0100",
                                               12};
constexpr std::string_view SAMSUNG_VERSION_LITTLE{"\x01\0\x07\0\x04\0\0\0"
                                                  "0100",
                                                  12};
constexpr std::uint64_t COUNT_SIZE = 2;

bool is_samsung_note(byte_span note, std::string_view make)
{
    std::string upper(make);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return upper == "SAMSUNG" && note.size() > COUNT_SIZE &&
           (velmora::begins_with(note.subspan(COUNT_SIZE), SAMSUNG_VERSION_BIG) ||
            velmora::begins_with(note.subspan(COUNT_SIZE), SAMSUNG_VERSION_LITTLE));
}

const note_layout *layout_of(byte_span note, std::string_view make)
{
    for (const note_layout &l : LAYOUTS) {
        if (l.samsung          ? is_samsung_note(note, make)
            : l.header.empty() ? !l.make.empty() && make.starts_with(l.make)
                               : velmora::begins_with(note, l.header))
            return &l;
    }
    return nullptr;
}

// The note's directory within the note, in the byte order that gives it a
// count its entries fit: the block's first, as readers try it.
std::optional<note_directory> note_directory_at(byte_span block, std::uint64_t offset, std::uint64_t note_end,
                                                bool big_endian)
{
    for (const bool order : {big_endian, !big_endian}) {
        const auto dir = velmora::read_ifd(block, offset, order);
        if (dir && dir->count != 0 && dir->count <= MAX_NOTE_ENTRIES &&
            velmora::ifd_entry_offset(*dir, dir->count) <= note_end)
            return note_directory{dir->offset, dir->count, order};
    }
    return std::nullopt;
}

// Whether a value says anything: a text of more than NULs and spaces, or a
// number that is not zero.
bool says_something(byte_span value)
{
    return std::any_of(value.begin(), value.end(), [](std::uint8_t b) { return b != 0 && b != ' '; });
}

} // namespace

std::vector<exif_fact> find_maker_note_facts(byte_span tiff, bool big_endian, std::uint64_t at,
                                             std::uint64_t size, std::string_view make,
                                             std::string_view prefix)
{
    std::vector<exif_fact> out;
    if (!fits(tiff.size(), at, size))
        return out;
    const byte_span note = tiff.subspan(at, size);
    const note_layout *layout = layout_of(note, make);
    if (layout == nullptr || layout->directory >= size)
        return out;
    // Where the note's offsets count from, and its directory's place there.
    std::uint64_t base = 0;
    std::uint64_t directory = at + layout->directory;
    bool order = big_endian;
    if (layout->own_tiff) {
        if (*layout->own_tiff >= size)
            return out;
        const auto header =
            velmora::read_tiff_header(note.subspan(*layout->own_tiff), velmora::byte_order_rule::lenient);
        if (!header)
            return out;
        base = at + *layout->own_tiff;
        order = header->big_endian;
        directory = header->ifd0_offset;
    }
    const byte_span block = tiff.subspan(base);
    const auto dir = note_directory_at(block, directory, at + size - base, order);
    if (!dir)
        return out;
    const velmora::ifd walked{dir->offset, dir->count};
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const std::uint64_t entry_at = velmora::ifd_entry_offset(walked, i);
        const auto entry = velmora::decode_ifd_entry(velmora::ifd_entry(block, walked, i), dir->big_endian);
        const auto tag = std::find_if(layout->tags.begin(), layout->tags.end(),
                                      [&](const note_tag &t) { return t.tag == entry.tag; });
        if (tag == layout->tags.end())
            continue;
        const std::uint64_t value_size = velmora::tiff_type_size(entry.type) * std::uint64_t{entry.count};
        const bool inline_value = value_size <= velmora::IFD_INLINE_VALUE_SIZE;
        std::uint64_t value_at =
            inline_value ? entry_at + velmora::IFD_ENTRY_SIZE - velmora::IFD_INLINE_VALUE_SIZE : entry.value;
        // A Samsung value whose offset counts from the note is the one that
        // lies within it, behind the directory.
        const std::uint64_t dir_end = velmora::ifd_entry_offset(walked, dir->count);
        const auto in_note = [&](std::uint64_t v) { return v >= dir_end && fits(at + size, v, value_size); };
        if (layout->samsung && !inline_value && !in_note(value_at) && in_note(at + value_at))
            value_at += at;
        if (value_size == 0 || !fits(block.size(), value_at, value_size))
            continue;
        const byte_span value = block.subspan(value_at, value_size);
        std::string shown;
        if (tag->value == note_value::item) {
            if (!fits(value.size(), tag->item * ITEM_SIZE, ITEM_SIZE))
                continue;
            const std::uint32_t item = velmora::read_u32(value, tag->item * ITEM_SIZE, dir->big_endian);
            if (item == 0)
                continue;
            shown = std::to_string(item);
        } else if (tag->value == note_value::text) {
            if (!says_something(value))
                continue;
            shown = report_text(value);
        } else if (value.size() >= 2) {
            shown = std::to_string(velmora::read_u16(value, 0, dir->big_endian));
        }
        exif_fact found{
            {std::string(prefix) + layout->maker + "." + tag->name, tag->what, base + entry_at, shown},
            {{base + entry_at, velmora::IFD_ENTRY_SIZE}},
            note_directory{base + dir->offset, dir->count, dir->big_endian}};
        if (!inline_value)
            found.blanks.push_back({base + value_at, value_size});
        out.push_back(std::move(found));
    }
    return out;
}

void close_up_note_directory(std::span<std::uint8_t> out, const note_directory &dir)
{
    const velmora::ifd walked{dir.offset, dir.count};
    const std::uint64_t first = velmora::ifd_entry_offset(walked, 0);
    const std::uint64_t end = velmora::ifd_entry_offset(walked, dir.count);
    if (!fits(out.size(), dir.offset, end - dir.offset))
        return;
    std::uint64_t kept = first;
    for (std::uint64_t at = first; at < end; at += velmora::IFD_ENTRY_SIZE) {
        const auto entry = out.subspan(at, velmora::IFD_ENTRY_SIZE);
        if (std::all_of(entry.begin(), entry.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        if (kept != at)
            std::copy(entry.begin(), entry.end(), out.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += velmora::IFD_ENTRY_SIZE;
    }
    if (kept == end)
        return;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(kept), out.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{0});
    velmora::write_u16(out, dir.offset, static_cast<std::uint16_t>((kept - first) / velmora::IFD_ENTRY_SIZE),
                       dir.big_endian);
}

} // namespace privacy
