#include "tiff_blank.h"

#include "tiff.h"
#include "velmora_exif.h"

#include <algorithm>

namespace velmora {

namespace {

// Values of at most this many bytes sit in the entry's own field.
constexpr std::uint64_t IFD_INLINE_VALUE_SIZE = 4;

// Zeroes `size` bytes at `offset` of the block when they lie wholly within
// it. The header is never zeroed: the IFD0 offset must stay valid.
void zero_within(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t size)
{
    if (!fits(out.size(), offset, size))
        return;
    const std::uint64_t start = std::max(offset, TIFF_HEADER_SIZE);
    const std::uint64_t end = offset + size;
    if (start < end)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
                  out.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
}

// The GPS directory at `offset` with the values its entries keep outside
// themselves, and its link.
void zero_gps_directory(byte_span tiff, std::span<std::uint8_t> out, std::uint64_t offset, bool big_endian)
{
    const auto dir = read_ifd(tiff, offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(tiff, *dir, i), big_endian);
        const std::uint64_t size = tiff_type_size(entry.type) * entry.count;
        if (size > IFD_INLINE_VALUE_SIZE)
            zero_within(out, entry.value, size);
    }
    const std::uint64_t end = ifd_entry_offset(*dir, dir->count);
    zero_within(out, dir->offset, end - dir->offset);
    zero_within(out, end, IFD_LINK_SIZE);
}

bool is_device_tag(std::uint16_t tag)
{
    return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_SOFTWARE;
}

} // namespace

void blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    const auto header = read_tiff_header(tiff, byte_order_rule::lenient);
    if (!header || out.size() != tiff.size())
        return;
    const bool big_endian = header->big_endian;
    const auto dir = read_ifd(tiff, header->ifd0_offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(tiff, *dir, i), big_endian);
        if (entry.tag == TAG_GPS_POINTER) {
            zero_gps_directory(tiff, out, entry.value, big_endian);
        } else if (mode == EXIF_STRIP_GPS_AND_DEVICE && is_device_tag(entry.tag)) {
            if (entry.count > IFD_INLINE_VALUE_SIZE)
                zero_within(out, entry.value, entry.count);
        } else {
            continue;
        }
        const std::uint64_t at = ifd_entry_offset(*dir, i);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), IFD_ENTRY_SIZE, std::uint8_t{0});
    }
}

} // namespace velmora
