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
