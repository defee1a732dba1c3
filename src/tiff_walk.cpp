/*
 * Opens a block by reading the header, testing the IFD0 offset, then reading the directory there;
 * the first step to fail names the outcome and leaves the block value-initialised.
 */
#include "tiff_walk.h"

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

} // namespace velmora
