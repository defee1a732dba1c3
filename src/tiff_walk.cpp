#include "tiff_walk.h"

#include <unordered_map>

namespace velmora {

opened_tiff open_tiff(byte_span tiff, byte_order_rule rule)
{
    const auto header = read_tiff_header(tiff, rule);
    if (!header)
        return {tiff_opening::bad_header, {}};
    if (header->ifd0_offset >= tiff.size())
        return {tiff_opening::ifd0_outside, {}};
    const auto dir = read_ifd(tiff, header->ifd0_offset, header->big_endian);
    if (!dir)
        return {tiff_opening::ifd0_unreadable, {}};
    return {tiff_opening::opened, {tiff, header->big_endian, *dir}};
}

tiff_value entry_value(const tiff_block &b, const tiff_entry &e)
{
    const std::uint64_t size = tiff_type_size(e.fields.type) * std::uint64_t{e.fields.count};
    if (size <= IFD_INLINE_VALUE_SIZE)
        return {true, e.at + IFD_ENTRY_SIZE - IFD_INLINE_VALUE_SIZE, size, true};
    return {false, e.fields.value, size, fits(b.tiff.size(), e.fields.value, size)};
}

std::optional<tiff_pointer> next_pointer(const tiff_block &b, std::uint64_t from)
{
    for (std::uint64_t i = from; i < b.ifd0.count; ++i) {
        const std::uint16_t tag = ifd_entry_tag(ifd_entry(b.tiff, b.ifd0, i), b.big_endian);
        if (tag != TAG_EXIF_POINTER && tag != TAG_GPS_POINTER)
            continue;
        const std::uint32_t offset = entry_of(b, b.ifd0, i).fields.value;
        return tiff_pointer{tag == TAG_GPS_POINTER ? tiff_pointer_kind::gps : tiff_pointer_kind::exif, i,
                            offset, read_ifd(b.tiff, offset, b.big_endian)};
    }
    return std::nullopt;
}

std::optional<std::uint32_t> recent_pointers::repeat_of(const tiff_pointer &p, std::uint32_t number)
{
    const std::uint64_t key = std::uint64_t{p.offset} << 1 | (p.kind == tiff_pointer_kind::gps ? 1 : 0);
    // A slot for each kind, so that an Exif and a GPS pointer to one
    // directory do not drive each other out.
    slot &s = slots_[key % SLOTS];
    if (s.key == key)
        return s.number;
    s = {key, number};
    return std::nullopt;
}

std::optional<std::uint32_t> ifd1_offset(const tiff_block &b)
{
    const std::uint64_t link = ifd_entry_offset(b.ifd0, b.ifd0.count);
    if (!fits(b.tiff.size(), link, IFD_LINK_SIZE))
        return std::nullopt;
    const std::uint32_t offset = read_u32(b.tiff, link, b.big_endian);
    if (offset == 0)
        return std::nullopt;
    return offset;
}

std::vector<reached_directory> reached_directories(const tiff_block &b)
{
    std::vector<reached_directory> reached{{b.ifd0, REACH_IFD0}};
    // By offset: the directory's place in `reached`, or UNREADABLE.
    constexpr std::size_t UNREADABLE = SIZE_MAX;
    std::unordered_map<std::uint64_t, std::size_t> met{{b.ifd0.offset, 0}};
    const auto reach_at = [&](std::uint64_t offset, tiff_reach way) {
        const auto [it, fresh] = met.try_emplace(offset, UNREADABLE);
        if (fresh) {
            const auto dir = read_ifd(b.tiff, offset, b.big_endian);
            if (!dir)
                return;
            it->second = reached.size();
            reached.push_back({*dir, 0});
        }
        if (it->second != UNREADABLE)
            reached[it->second].ways |= way;
    };
    for_each_entry(b, b.ifd0, [&](std::uint64_t, const tiff_entry &e) {
        if (e.fields.tag == TAG_EXIF_POINTER)
            reach_at(e.fields.value, REACH_EXIF);
    });
    if (const auto ifd1 = ifd1_offset(b))
        reach_at(*ifd1, REACH_IFD1);
    return reached;
}

} // namespace velmora
