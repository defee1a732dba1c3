#include "exif_facts.h"

#include "jpeg_scan.h"
#include "tiff.h"
#include "tiff_blank.h"

#include <algorithm>
#include <iterator>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;

constexpr std::uint16_t TAG_CAMERA_SERIAL_NUMBER = 0xC62F;
constexpr std::uint16_t TAG_MAKER_NOTE = 0x927C;
constexpr std::uint16_t TAG_CAMERA_OWNER_NAME = 0xA430;
constexpr std::uint16_t TAG_BODY_SERIAL_NUMBER = 0xA431;
constexpr std::uint16_t TAG_LENS_SERIAL_NUMBER = 0xA435;
constexpr std::uint16_t ORIENTATION_LAST = 8;
constexpr std::uint64_t INLINE_VALUE_SIZE = 4;
constexpr int BLANK_ROUNDS = 3;

struct watched_tag {
    std::uint16_t tag;
    const char *name;
    fact_kind what;
};

constexpr watched_tag IFD0_TAGS[] = {
    {velmora::TAG_GPS_POINTER, "gps", fact_kind::position},
    {velmora::TAG_MAKE, "make", fact_kind::device},
    {velmora::TAG_MODEL, "model", fact_kind::device},
    {velmora::TAG_SOFTWARE, "software", fact_kind::device},
    {TAG_CAMERA_SERIAL_NUMBER, "camera_serial_number", fact_kind::serial},
};
constexpr watched_tag EXIF_IFD_TAGS[] = {
    {TAG_BODY_SERIAL_NUMBER, "exif.body_serial_number", fact_kind::serial},
    {TAG_LENS_SERIAL_NUMBER, "exif.lens_serial_number", fact_kind::serial},
    {TAG_CAMERA_OWNER_NAME, "exif.camera_owner_name", fact_kind::serial},
    {TAG_MAKER_NOTE, "exif.maker_note", fact_kind::serial},
};
constexpr watched_tag IFD1_TAGS[] = {
    {velmora::TAG_GPS_POINTER, "ifd1.gps", fact_kind::position},
    {velmora::TAG_MAKE, "ifd1.make", fact_kind::device},
    {velmora::TAG_MODEL, "ifd1.model", fact_kind::device},
    {velmora::TAG_SOFTWARE, "ifd1.software", fact_kind::device},
};

// The entry, and its value where it lies outside the entry.
std::vector<byte_range> entry_ranges(const velmora::ifd &dir, std::uint64_t index,
                                     const velmora::ifd_entry_fields &entry)
{
    std::vector<byte_range> ranges{{velmora::ifd_entry_offset(dir, index), velmora::IFD_ENTRY_SIZE}};
    const std::uint64_t size = velmora::tiff_type_size(entry.type) * std::uint64_t{entry.count};
    if (size > INLINE_VALUE_SIZE && entry.tag != velmora::TAG_GPS_POINTER)
        ranges.push_back({entry.value, size});
    return ranges;
}

void collect(byte_span tiff, const velmora::ifd &dir, bool big_endian, std::span<const watched_tag> tags,
             std::vector<exif_fact> &out)
{
    for (std::uint64_t i = 0; i < dir.count; ++i) {
        const auto entry = velmora::decode_ifd_entry(velmora::ifd_entry(tiff, dir, i), big_endian);
        const auto match =
            std::find_if(tags.begin(), tags.end(), [&](const watched_tag &t) { return t.tag == entry.tag; });
        if (match != tags.end())
            out.push_back({{match->name, match->what}, entry_ranges(dir, i, entry)});
    }
}

// The value of the first entry of `tag` in `dir`.
std::optional<velmora::ifd_entry_fields> find_entry(byte_span tiff, const velmora::ifd &dir, bool big_endian,
                                                    std::uint16_t tag)
{
    for (std::uint64_t i = 0; i < dir.count; ++i) {
        const auto entry = velmora::decode_ifd_entry(velmora::ifd_entry(tiff, dir, i), big_endian);
        if (entry.tag == tag)
            return entry;
    }
    return std::nullopt;
}

void zero_range(std::span<std::uint8_t> out, byte_range range)
{
    // The header stays: the IFD0 offset must remain valid.
    if (!fits(out.size(), range.offset, range.size))
        return;
    const std::uint64_t start = std::max(range.offset, velmora::TIFF_HEADER_SIZE);
    const std::uint64_t end = range.offset + range.size;
    if (start < end)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
                  out.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
}

struct directories {
    bool big_endian;
    velmora::ifd ifd0;
    std::optional<velmora::ifd> exif, ifd1;
};

std::optional<directories> exif_directories(byte_span tiff)
{
    const auto header = velmora::read_tiff_header(tiff, velmora::byte_order_rule::lenient);
    if (!header)
        return std::nullopt;
    const bool big_endian = header->big_endian;
    const auto ifd0 = velmora::read_ifd(tiff, header->ifd0_offset, big_endian);
    if (!ifd0)
        return std::nullopt;
    directories dirs{big_endian, *ifd0, std::nullopt, std::nullopt};
    if (const auto pointer = find_entry(tiff, *ifd0, big_endian, velmora::TAG_EXIF_POINTER)) {
        if (pointer->value != ifd0->offset)
            dirs.exif = velmora::read_ifd(tiff, pointer->value, big_endian);
    }
    const std::uint64_t link = velmora::ifd_entry_offset(*ifd0, ifd0->count);
    if (fits(tiff.size(), link, velmora::IFD_LINK_SIZE)) {
        const std::uint32_t ifd1_offset = velmora::read_u32(tiff, link, big_endian);
        if (ifd1_offset != 0 && ifd1_offset != ifd0->offset)
            dirs.ifd1 = velmora::read_ifd(tiff, ifd1_offset, big_endian);
    }
    return dirs;
}

// Takes the blanked (all-zero) entries out of the directory at `dir` in
// `out`: the others move up, the count and the link follow them, and the
// freed bytes at the end are zero. Readers that give up on a directory with
// an entry of type 0 then still read the rest.
void compact_directory(std::span<std::uint8_t> out, const velmora::ifd &dir, bool big_endian)
{
    const std::uint64_t first = velmora::ifd_entry_offset(dir, 0);
    const std::uint64_t end = velmora::ifd_entry_offset(dir, dir.count);
    const bool has_link = fits(out.size(), end, velmora::IFD_LINK_SIZE);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < dir.count; ++i) {
        const auto entry = out.subspan(velmora::ifd_entry_offset(dir, i), velmora::IFD_ENTRY_SIZE);
        if (std::all_of(entry.begin(), entry.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        std::copy(entry.begin(), entry.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(first + kept * velmora::IFD_ENTRY_SIZE));
        ++kept;
    }
    if (kept == dir.count)
        return;
    std::uint8_t link[velmora::IFD_LINK_SIZE] = {};
    if (has_link)
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(end), velmora::IFD_LINK_SIZE, link);
    const std::uint64_t new_end = first + kept * velmora::IFD_ENTRY_SIZE;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(new_end),
              out.begin() + static_cast<std::ptrdiff_t>(has_link ? end + velmora::IFD_LINK_SIZE : end),
              std::uint8_t{0});
    if (has_link)
        std::copy(std::begin(link), std::end(link), out.begin() + static_cast<std::ptrdiff_t>(new_end));
    const auto count = static_cast<std::uint16_t>(kept);
    out[dir.offset] = static_cast<std::uint8_t>(big_endian ? count >> 8 : count & 0xFF);
    out[dir.offset + 1] = static_cast<std::uint8_t>(big_endian ? count & 0xFF : count >> 8);
}

} // namespace

std::vector<exif_fact> find_exif_facts(byte_span tiff)
{
    std::vector<exif_fact> out;
    const auto dirs = exif_directories(tiff);
    if (!dirs)
        return out;
    collect(tiff, dirs->ifd0, dirs->big_endian, IFD0_TAGS, out);
    if (dirs->exif)
        collect(tiff, *dirs->exif, dirs->big_endian, EXIF_IFD_TAGS, out);
    if (dirs->ifd1)
        collect(tiff, *dirs->ifd1, dirs->big_endian, IFD1_TAGS, out);
    return out;
}

namespace {

void blank_once(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    velmora::blank_exif_tiff(tiff, out, mode);
    for (const exif_fact &found : find_exif_facts(tiff)) {
        if (!mode_removes(mode, found.found.what))
            continue;
        for (const byte_range &range : found.blanks)
            zero_range(out, range);
    }
    if (const auto dirs = exif_directories(tiff)) {
        compact_directory(out, dirs->ifd0, dirs->big_endian);
        if (dirs->exif)
            compact_directory(out, *dirs->exif, dirs->big_endian);
        if (dirs->ifd1)
            compact_directory(out, *dirs->ifd1, dirs->big_endian);
    }
}

bool holds_removed_fact(byte_span tiff, int mode)
{
    const auto facts = find_exif_facts(tiff);
    return std::any_of(facts.begin(), facts.end(),
                       [&](const exif_fact &f) { return mode_removes(mode, f.found.what); });
}

} // namespace

void blank_exif_facts(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    blank_once(tiff, out, mode);
    // Directories that overlap can bring a blanked entry back when one of
    // them is compacted: blank the result again, and when that does not
    // settle it, keep nothing but the header.
    for (int round = 0; round < BLANK_ROUNDS && holds_removed_fact(out, mode); ++round) {
        const std::vector<std::uint8_t> again(out.begin(), out.end());
        blank_once(again, out, mode);
    }
    if (holds_removed_fact(out, mode))
        zero_range(out, {velmora::TIFF_HEADER_SIZE, out.size()});
}

std::optional<std::uint16_t> exif_orientation(byte_span tiff)
{
    const auto header = velmora::read_tiff_header(tiff, velmora::byte_order_rule::lenient);
    if (!header)
        return std::nullopt;
    const auto ifd0 = velmora::read_ifd(tiff, header->ifd0_offset, header->big_endian);
    if (!ifd0)
        return std::nullopt;
    for (std::uint64_t i = 0; i < ifd0->count; ++i) {
        const auto entry = velmora::ifd_entry(tiff, *ifd0, i);
        if (velmora::ifd_entry_tag(entry, header->big_endian) != velmora::TAG_ORIENTATION)
            continue;
        const std::uint32_t value =
            velmora::ifd_entry_value(entry, header->big_endian, velmora::TIFF_TYPE_SHORT);
        if (value >= 1 && value <= ORIENTATION_LAST)
            return static_cast<std::uint16_t>(value);
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> orientation_only_exif(std::uint16_t orientation)
{
    // Big-endian header, IFD0 at 8 with one SHORT entry and no next directory.
    const std::uint8_t tiff[] = {
        'M',
        'M',
        0x00,
        0x2A,
        0x00,
        0x00,
        0x00,
        0x08, // header
        0x00,
        0x01, // one entry
        0x01,
        0x12,
        0x00,
        0x03,
        0x00,
        0x00,
        0x00,
        0x01, // Orientation, SHORT, 1
        static_cast<std::uint8_t>(orientation >> 8),
        static_cast<std::uint8_t>(orientation & 0xFF),
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00, // no IFD1
    };
    std::vector<std::uint8_t> out(sizeof velmora::EXIF_IDENTIFIER + sizeof tiff);
    std::copy(std::begin(velmora::EXIF_IDENTIFIER), std::end(velmora::EXIF_IDENTIFIER), out.begin());
    std::copy(std::begin(tiff), std::end(tiff), out.begin() + sizeof velmora::EXIF_IDENTIFIER);
    return out;
}

} // namespace privacy
