// Floods of tiny segments are kept in pieces as large as the reader holds;
// the copy must be the one a segment-by-segment walk makes, across windows.
#include "support/builder.h"
#include "hostile_shapes.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace build;

namespace {

constexpr std::size_t FLOOD_SEGMENTS = 60'000; // 240 KB: several read windows

bytes com_segments(std::size_t n)
{
    bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out += i % 1000 == 999 ? segment(0xFE, text("comment")) : segment(0xFE, {});
    return out;
}

bytes strip_bytes(const bytes &source, int mode)
{
    temp_dir dir;
    const std::string destination = dir.file("out.jpg");
    EXPECT_EQ(exif_strip(dir.write("in.jpg", source).c_str(), destination.c_str(), mode), 0);
    return std::filesystem::exists(destination) ? read_all(destination) : bytes{};
}

TEST(StripFlood, TinySegmentsAroundExifAreKeptAsTheyStand)
{
    const bytes exif = exif_app1(ordinary_tiff(order::big, 512));
    const bytes before = com_segments(FLOOD_SEGMENTS);
    // Standalone markers and an odd-sized segment shift the later segments
    // off any window boundary.
    const bytes after = marker(0xD0) + segment(0xE2, bytes(33, 0x44)) + com_segments(FLOOD_SEGMENTS);
    const bytes source = SOI + before + exif + after + scan();
    EXPECT_EQ(strip_bytes(source, EXIF_STRIP_ALL), SOI + before + after + scan());
    const bytes blanked = strip_bytes(source, EXIF_STRIP_GPS);
    ASSERT_EQ(blanked.size(), source.size());
    const std::size_t exif_end = SOI.size() + before.size() + exif.size();
    EXPECT_TRUE(std::equal(source.begin(),
                           source.begin() + static_cast<std::ptrdiff_t>(SOI.size() + before.size()),
                           blanked.begin()));
    EXPECT_TRUE(std::equal(source.begin() + static_cast<std::ptrdiff_t>(exif_end), source.end(),
                           blanked.begin() + static_cast<std::ptrdiff_t>(exif_end)));
}

} // namespace
