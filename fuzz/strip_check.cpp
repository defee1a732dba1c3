#include "checks.h"
#include "harness.h"

#include "velmora_exif.h"

#include <string>

namespace fuzz {

namespace {

std::string describe(int result)
{
    return "result " + std::to_string(result);
}

} // namespace

void check_strip(velmora::byte_span file, int mode)
{
    static const memory_file source("strip-source");
    static const memory_file copy("strip-copy");
    source.replace(file);

    copy.replace({});
    const int first = exif_strip(source.path(), copy.path(), mode);
    const bytes first_copy = copy.contents();
    copy.replace({});
    const int second = exif_strip(source.path(), copy.path(), mode);
    const bytes second_copy = copy.contents();

    require(first == 0 || first == -1, "exif_strip answers 0 or -1", describe(first));
    require(first == second && first_copy == second_copy, "exif_strip gives the same copy twice",
            describe(first) + ", then " + describe(second));
    if (first != 0 || !starts_as_jpeg(file))
        return;
    if ((mode == EXIF_STRIP_GPS || mode == EXIF_STRIP_GPS_AND_DEVICE) && strip_pass_reaches_scan(file))
        require(first_copy.size() == file.size(), "a copy that reached the scan keeps the source's length",
                std::to_string(file.size()) + " bytes became " + std::to_string(first_copy.size()));
    const int gps = exif_has_gps(copy.path());
    require(gps == 0, "exif_has_gps of a successful copy is 0", describe(gps));
}

} // namespace fuzz
