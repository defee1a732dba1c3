#include "gps_probe.h"

#include "jpeg_scan.h"
#include "tiff.h"

namespace velmora {

int tiff_has_gps_pointer(byte_span tiff)
{
    const auto header = read_tiff_header(tiff, byte_order_rule::lenient);
    if (!header)
        return 0;
    const auto dir = read_ifd(tiff, header->ifd0_offset, header->big_endian);
    if (!dir)
        return 0;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        if (ifd_entry_tag(ifd_entry(tiff, *dir, i), header->big_endian) == TAG_GPS_POINTER)
            return 1;
    }
    return 0;
}

int jpeg_has_gps(byte_reader &file)
{
    const auto head = read_signature_bytes(file);
    if (!head || !has_jpeg_signature(*head))
        return -1;
    const exif_search found = jpeg_find_exif(file);
    switch (found.outcome) {
    case exif_search_outcome::found:
        return tiff_has_gps_pointer(found.tiff);
    case exif_search_outcome::absent:
        return 0;
    case exif_search_outcome::unreadable:
        break;
    }
    return -1;
}

} // namespace velmora
