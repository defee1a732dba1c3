// Files far above the size the library loads whole, through the engine's
// descriptor and path calls: the copy streams, whatever the file's size, and
// the library's own calls still refuse them.
#include "support/builder.h"

#include "scrub/jpeg_privacy.h"
#include "velmora_exif.h"
#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace build;

// The image data of the large JPEG: 1 GiB of zeros, a hole in the file.
constexpr std::uint64_t LARGE_SCAN = 1ull << 30;
// A PNG just above the library's 64 MiB limit.
constexpr std::uint64_t LARGE_IDAT = 80ull << 20;
// What a streaming pass may take beside the process it runs in; loading
// the file whole takes the file's size.
constexpr long MEMORY_ALLOWANCE_KB = 64 << 10;
// The same for the flood of 8 MiB below, whose segments, held in a list,
// would take several times its size.
constexpr long FLOOD_ALLOWANCE_KB = 16 << 10;

bytes scan_head()
{
    return segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
}

// A JPEG's segments before its image data: a position in EXIF and in XMP.
bytes photo_head()
{
    const tiff t(order::big);
    const std::string packet =
        xmp_packet("xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"51,30.5N\"", "");
    return jpeg({app0_jfif(),
                 exif_app1(t.build({{t.ascii(0x010F, "Nikon"), t.pointer(0x8825, 1)},
                                    {t.rationals(0x0002, {{48, 1}, {51, 1}, {24, 1}})}})),
                 xmp_app1(packet), segment(0xFE, text("a comment")), scan_head()});
}

// Writes `head`, `hole` zero bytes that take no room on disk, then `tail`.
void write_sparse(const std::string &path, const bytes &head, std::uint64_t hole, const bytes &tail)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)),
              static_cast<ssize_t>(tail.size()));
    ASSERT_EQ(::close(fd), 0);
}

bytes read_at(const std::string &path, std::uint64_t pos, std::size_t n)
{
    bytes out(n);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(pos)), static_cast<ssize_t>(n));
    ::close(fd);
    return out;
}

std::uint64_t size_of(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool contains_text(const bytes &haystack, std::string_view needle)
{
    const bytes n = text(needle);
    return std::search(haystack.begin(), haystack.end(), n.begin(), n.end()) != haystack.end();
}

long peak_rss_kb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct large_case {
    const char *name;
    int mode;
    bool by_path; // velmora_scrub_file, else velmora_scrub_fd
};

TEST(LargeFiles, AJpegOfAGibibyteIsCopiedWithItsImageDataAndWithoutItsMetadata)
{
    const temp_dir dir;
    const bytes head = photo_head();
    const bytes eoi = {0xFF, 0xD9};
    const std::string source = dir.file("large.jpg");
    write_sparse(source, head, LARGE_SCAN, eoi);
    ASSERT_EQ(size_of(source), head.size() + LARGE_SCAN + eoi.size());

    const large_case cases[] = {
        {"gps by descriptor", EXIF_STRIP_GPS, false},
        {"all by path", EXIF_STRIP_ALL, true},
    };
    for (const large_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same photo with a scan of a few bytes: its copy is the large
        // one's but for the length of the scan.
        const bytes small_scan(16, 0);
        const bytes small =
            privacy::whole_copy(privacy::privacy_pass_jpeg(head + small_scan + eoi, {c.mode, false}));
        ASSERT_GT(small.size(), small_scan.size() + eoi.size());
        const bytes copy_head(small.begin(),
                              small.end() - static_cast<std::ptrdiff_t>(small_scan.size() + eoi.size()));
        EXPECT_FALSE(contains_text(copy_head, "GPSLatitude"));

        const std::string destination = dir.file("copy.jpg");
        const long before = peak_rss_kb();
        velmora_scrub_error error{};
        if (c.by_path) {
            ASSERT_EQ(velmora_scrub_file(source.c_str(), destination.c_str(), c.mode, 0, &error),
                      VELMORA_SCRUB_OK)
                << velmora_scrub_strerror(error.status);
        } else {
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_EQ(velmora_scrub_fd(in, out, c.mode, 0, &error), VELMORA_SCRUB_OK)
                << velmora_scrub_strerror(error.status);
            ::close(in);
            ::close(out);
        }
        EXPECT_LT(peak_rss_kb() - before, MEMORY_ALLOWANCE_KB) << "the file was held in memory";
        ASSERT_EQ(size_of(destination), copy_head.size() + LARGE_SCAN + eoi.size());
        EXPECT_EQ(read_at(destination, 0, copy_head.size()), copy_head);
        EXPECT_EQ(read_at(destination, copy_head.size() + LARGE_SCAN / 2, 16), small_scan);
        EXPECT_EQ(read_at(destination, copy_head.size() + LARGE_SCAN, eoi.size()), eoi);
        ::unlink(destination.c_str());
    }
    // The library's own calls keep their limit.
    EXPECT_EQ(exif_strip(source.c_str(), dir.file("library.jpg").c_str(), EXIF_STRIP_GPS), -1);
    EXPECT_EQ(exif_has_gps(source.c_str()), -1);
    // As does the check, which reads the file whole.
    EXPECT_EQ(velmora_scrub_check_file(
                  source.c_str(), [](void *, const velmora_finding *) { return 0; }, nullptr, nullptr),
              VELMORA_SCRUB_E_TOO_LARGE);
}

TEST(LargeFiles, AFloodOfTinySegmentsIsCopiedInBoundedMemory)
{
    // Comments, which mode all removes, between restart intervals, which it
    // keeps: each piece of the copy its own.
    const bytes comment = {0xFF, 0xFE, 0x00, 0x02};
    const bytes interval = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10};
    bytes pair = comment + interval;
    bytes block;
    while (block.size() < (1 << 20))
        block += pair;
    const std::size_t pairs_per_block = block.size() / pair.size();
    constexpr std::size_t blocks = 8;
    const temp_dir dir;
    const std::string source = dir.file("flood.jpg");
    const bytes scan = segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes(64, 0x11) + bytes{0xFF, 0xD9};
    {
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, SOI.data(), SOI.size()), static_cast<ssize_t>(SOI.size()));
        for (std::size_t i = 0; i < blocks; ++i)
            ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ASSERT_EQ(::write(fd, scan.data(), scan.size()), static_cast<ssize_t>(scan.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    const std::string destination = dir.file("copy.jpg");
    const long before = peak_rss_kb();
    velmora_scrub_error error{};
    ASSERT_EQ(velmora_scrub_file(source.c_str(), destination.c_str(), EXIF_STRIP_ALL, 0, &error),
              VELMORA_SCRUB_OK)
        << velmora_scrub_strerror(error.status);
    EXPECT_LT(peak_rss_kb() - before, FLOOD_ALLOWANCE_KB) << "the pass held every segment";
    EXPECT_EQ(size_of(destination), SOI.size() + blocks * pairs_per_block * interval.size() + scan.size());
    EXPECT_EQ(read_at(destination, 0, SOI.size() + interval.size()), SOI + interval);
}

TEST(LargeFiles, APngAboveTheLibraryLimitLosesItsTextChunk)
{
    const temp_dir dir;
    const bytes text_chunk = png_chunk("tEXt", text("Comment") + bytes{0} + text("hello"));
    const bytes head = png({png_chunk("IHDR", bytes(13, 0)), text_chunk}) + be32(LARGE_IDAT) + text("IDAT");
    // The chunk's CRC is not looked at by the copy.
    const bytes tail = bytes(4, 0) + png_chunk("IEND", {});
    const std::string source = dir.file("large.png");
    write_sparse(source, head, LARGE_IDAT, tail);
    const std::string destination = dir.file("copy.png");
    velmora_scrub_error error{};
    ASSERT_EQ(velmora_scrub_file(source.c_str(), destination.c_str(), EXIF_STRIP_GPS, 0, &error),
              VELMORA_SCRUB_OK)
        << velmora_scrub_strerror(error.status);
    EXPECT_EQ(size_of(destination), size_of(source) - text_chunk.size());
    EXPECT_EQ(read_at(destination, size_of(destination) - tail.size(), tail.size()), tail);
}

} // namespace

namespace {

TEST(LargeFiles, AFormatLoadedWholeKeepsTheLimit)
{
    // A bare JPEG XL codestream, which the engine reads whole.
    const temp_dir dir;
    const std::string source = dir.file("large.jxl");
    write_sparse(source, {0xFF, 0x0A}, LARGE_IDAT, {0});
    velmora_scrub_error error{};
    EXPECT_EQ(velmora_scrub_file(source.c_str(), dir.file("copy.jxl").c_str(), EXIF_STRIP_GPS, 0, &error),
              VELMORA_SCRUB_E_TOO_LARGE);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dir.file("fd.jxl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(velmora_scrub_fd(in, out, EXIF_STRIP_GPS, 0, &error), VELMORA_SCRUB_E_TOO_LARGE);
    ::close(in);
    ::close(out);
}

} // namespace
