#include "copy_facts.h"

#include "jpeg_scan.h"
#include "velmora_exif.h"

namespace tool {
namespace {

// The Orientation that means "as stored".
constexpr std::uint32_t ORIENTATION_NORMAL = 1;

void add(std::string &list, const char *name)
{
    list += list.empty() ? name : std::string(", ") + name;
}

} // namespace

std::optional<velmora::exif_info> read_facts(velmora::byte_reader &file)
{
    const auto head = velmora::read_signature_bytes(file);
    if (!head || !velmora::has_jpeg_signature(*head))
        return std::nullopt;
    const velmora::exif_search found = velmora::jpeg_find_exif(file);
    if (found.outcome != velmora::exif_search_outcome::found)
        return std::nullopt;
    velmora::exif_info info;
    if (velmora::read_exif_info(found.tiff, info) == velmora::exif_outcome::invalid)
        return std::nullopt;
    return info;
}

std::string lost_facts(const velmora::exif_info &info, int mode)
{
    const bool all = mode == EXIF_STRIP_ALL;
    const bool device = all || mode == EXIF_STRIP_GPS_AND_DEVICE;
    std::string list;
    if (device && info.has_make && info.make[0] != '\0')
        add(list, "make");
    if (device && info.has_model && info.model[0] != '\0')
        add(list, "model");
    if (all && info.has_datetime && info.datetime[0] != '\0')
        add(list, "date and time");
    if (info.has_gps)
        add(list, "GPS section");
    if (all && (info.has_width || info.has_height))
        add(list, "dimensions");
    if (all && info.has_orientation)
        add(list, "orientation");
    if (device && info.has_software && info.software[0] != '\0')
        add(list, "software");
    return list;
}

bool loses_rotation(const velmora::exif_info &info, int mode)
{
    return mode == EXIF_STRIP_ALL && info.has_orientation && info.orientation != ORIENTATION_NORMAL;
}

bool copy_rotates(velmora::byte_reader &file, velmora::container kind, int mode,
                  const privacy::strip_extras &extras)
{
    if (kind != velmora::container::jpeg || mode != EXIF_STRIP_ALL ||
        !(extras.exact || extras.drop_orientation))
        return false;
    const std::optional<velmora::exif_info> facts = read_facts(file);
    return facts && loses_rotation(*facts, mode);
}

} // namespace tool
