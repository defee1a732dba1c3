#include "checks.h"
#include "harness.h"

#include "jpeg_scan.h"
#include "reference_walks.h"
#include "velmora_exif.h"

#include <string>

namespace fuzz {

namespace {

std::string describe(int result)
{
    return "result " + std::to_string(result);
}

// The copy that a strip reaching the scan makes under modes 1 and 2: the
// file with every EXIF segment's block blanked by the reference walk.
bytes reference_blanked_copy(velmora::byte_span file, const std::vector<jpeg_segment> &segments, int mode)
{
    bytes copy(file.begin(), file.end());
    for (const auto &s : segments) {
        if (!velmora::jpeg_is_exif_segment(file, s.pos, s.code, s.length))
            continue;
        const std::uint64_t start = s.pos + velmora::EXIF_TIFF_START;
        const std::uint64_t end = s.pos + 2 + s.length;
        reference::blank_exif_tiff_walk(file.subspan(start, end - start),
                                        std::span(copy).subspan(start, end - start), mode);
    }
    return copy;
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
    const auto segments = segments_before_scan(file);
    if ((mode == EXIF_STRIP_GPS || mode == EXIF_STRIP_GPS_AND_DEVICE) && segments) {
        require(first_copy.size() == file.size(), "a copy that reached the scan keeps the source's length",
                std::to_string(file.size()) + " bytes became " + std::to_string(first_copy.size()));
        const bytes expected = reference_blanked_copy(file, *segments, mode);
        std::size_t at = 0;
        while (at < expected.size() && first_copy[at] == expected[at])
            ++at;
        require(at == expected.size(), "exif_strip blanks what the reference walk blanks",
                "first difference at byte " + std::to_string(at));
    }
    const int gps = exif_has_gps(copy.path());
    require(gps == 0, "exif_has_gps of a successful copy is 0", describe(gps));
}

} // namespace fuzz
