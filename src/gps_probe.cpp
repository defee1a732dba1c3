/*
 * Answers whether a JPEG's first EXIF segment points to GPS data: the signature is checked, the
 * marker walk finds the TIFF block, and the pointer test on that block decides.
 */
#include "gps_probe.h"

#include "jpeg_scan.h"
#include "tiff_walk.h"

namespace velmora {

int tiff_has_gps_pointer(byte_span tiff)
{
    const opened_tiff opened = open_tiff(tiff, byte_order_rule::lenient);
    if (opened.outcome != tiff_opening::opened)
        return 0;
    bool found = false;
    for_each_pointer(opened.block, 0, tiff_pointers::gps,
                     [&](const tiff_pointer &) { return !(found = true); });
    return found ? 1 : 0;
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
    // A failed read shares -1 with a non-JPEG file, so 0 keeps meaning absent.
    case exif_search_outcome::unreadable:
        break;
    }
    return -1;
}

} // namespace velmora
