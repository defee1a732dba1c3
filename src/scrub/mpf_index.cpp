/*
 * Parses the multi-picture index out of an APP2 segment and writes changed entries back into it.
 * read_mpf_index bounds the segment, reads the TIFF block inside it and turns the 16-byte entries
 * into mpf_image records, whose `start` is a file position and whose `entry_at` is relative to the
 * TIFF block. write_mpf_entry takes that `entry_at` and the index's byte order, but an offset
 * relative to the TIFF header, so a caller has to convert a file position back.
 */
#include "mpf_index.h"

#include "jpeg_scan.h"
#include "tiff.h"

#include <algorithm>
#include <iterator>

namespace privacy {
namespace {

constexpr std::uint16_t TAG_MP_ENTRY = 0xB002;
constexpr std::uint64_t MP_ENTRY_SIZE = 16;
constexpr std::uint64_t MP_ENTRY_SIZE_AT = 4;
constexpr std::uint64_t MP_ENTRY_OFFSET_AT = 8;

} // namespace

bool is_mpf_payload(velmora::byte_span payload)
{
    return velmora::begins_with(payload, MPF_IDENTIFIER);
}

std::optional<mpf_index> read_mpf_index(velmora::byte_span file, std::uint64_t segment_pos)
{
    if (!velmora::fits(file.size(), segment_pos, velmora::JPEG_SEGMENT_HEADER_SIZE))
        return std::nullopt;
    // The length counts its own two bytes but not the marker: at position 100 with a length of 90,
    // `end` is 192.
    const std::uint64_t end = segment_pos + 2 + velmora::read_be16(file, segment_pos + 2);
    if (end > file.size() || end < segment_pos + MPF_TIFF_START)
        return std::nullopt;
    const std::uint64_t tiff_pos = segment_pos + MPF_TIFF_START;
    const velmora::byte_span tiff = file.subspan(tiff_pos, end - tiff_pos);
    const auto header = velmora::read_tiff_header(tiff, velmora::byte_order_rule::strict);
    if (!header)
        return std::nullopt;
    const auto dir = velmora::read_ifd(tiff, header->ifd0_offset, header->big_endian);
    if (!dir)
        return std::nullopt;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const auto entry = velmora::decode_ifd_entry(velmora::ifd_entry(tiff, *dir, i), header->big_endian);
        if (entry.tag != TAG_MP_ENTRY)
            continue;
        // A trailing part of an entry is dropped: 40 bytes give 2 images.
        const std::uint64_t count = entry.count / MP_ENTRY_SIZE;
        if (count == 0 || !velmora::fits(tiff.size(), entry.value, count * MP_ENTRY_SIZE))
            return std::nullopt;
        mpf_index index{header->big_endian, {}};
        for (std::uint64_t j = 0; j < count; ++j) {
            const std::uint64_t at = entry.value + j * MP_ENTRY_SIZE;
            const std::uint32_t size = velmora::read_u32(tiff, at + MP_ENTRY_SIZE_AT, header->big_endian);
            const std::uint32_t offset = velmora::read_u32(tiff, at + MP_ENTRY_OFFSET_AT, header->big_endian);
            // With the segment at 100, `tiff_pos` is 108 and a stored offset of 5000 gives 5108.
            const std::uint64_t start = offset == 0 ? 0 : tiff_pos + offset;
            index.images.push_back({static_cast<std::uint32_t>(j + 1), start, size, at});
        }
        return index;
    }
    return std::nullopt;
}

void write_mpf_entry(std::span<std::uint8_t> tiff, bool big_endian, std::uint64_t entry_at,
                     std::uint32_t size, std::uint32_t offset)
{
    if (!velmora::fits(tiff.size(), entry_at, MP_ENTRY_SIZE))
        return;
    velmora::write_u32(tiff, entry_at + MP_ENTRY_SIZE_AT, size, big_endian);
    velmora::write_u32(tiff, entry_at + MP_ENTRY_OFFSET_AT, offset, big_endian);
}

} // namespace privacy
