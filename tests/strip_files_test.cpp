/*
 * Runs exif_strip on real files and checks its return code, the bytes left at both paths and the
 * names left in the directory. The tests go from refused arguments and unusable sources, through
 * destinations that cannot be opened or written, to cases where source and destination are the
 * same file under one or several names. Sources are assembled in memory, written into a temp_dir
 * and read back after the call; the bytes of a successful copy come from expected_copy. When a
 * file is stripped onto itself, expected_copy has to run first, because the call replaces its
 * input.
 */
#include "file_io.h"
#include "support/builder.h"
#include "support/expected_copy.h"
#include "tiff.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

using namespace build;
namespace fs = std::filesystem;

namespace {

const bytes EXISTING = text("existing destination");

// The tEXt chunk is a keyword, a NUL and a value, and gives the strip something to take out of an
// otherwise plain PNG.
bytes text_png()
{
    return png({png_chunk("IHDR", bytes(13, 1)), png_chunk("tEXt", text("Author") + bytes{0} + text("me")),
                png_chunk("IDAT", {1, 2, 3}), png_chunk("IEND", {})});
}

// A segment that runs past the end of the file: the pass fails after SOI
// and the APP0 segment are written.
bytes broken_jpeg()
{
    // The second segment declares a length of 0x1000, 4096 bytes, but only three bytes of payload
    // follow.
    return jpeg({app0_jfif(), segment_with_length(0xE2, 0x1000, {1, 2, 3})});
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// 0100644 becomes 0644. If stat fails, the zeroed struct makes the result 0 besides the failed
// expectation.
mode_t permissions_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// What the copy of `source` under `mode` holds, written to a fresh path.
} // namespace

TEST(StripFiles, RefusesAModeOutsideTheThreeBeforeTouchingEitherFile)
{
    temp_dir dir;
    const std::string source = dir.write("in.jpg", gps_jpeg());
    const std::string existing = dir.write("existing.jpg", EXISTING);
    const std::string fresh = dir.file("fresh.jpg");
    // 3 and -1 are small values outside the set, 256 would turn into 0 if the mode were cut to one
    // byte, and the last two are the ends of int.
    for (int mode : {3, -1, 256, INT_MAX, INT_MIN}) {
        EXPECT_EQ(exif_strip(source.c_str(), fresh.c_str(), mode), -1) << mode;
        EXPECT_EQ(exif_strip(source.c_str(), existing.c_str(), mode), -1) << mode;
        EXPECT_EQ(exif_strip(source.c_str(), source.c_str(), mode), -1) << mode;
        EXPECT_FALSE(fs::exists(fresh)) << mode;
        EXPECT_EQ(read_all(existing), EXISTING) << mode;
        EXPECT_EQ(read_all(source), gps_jpeg()) << mode;
    }
}

TEST(StripFiles, RefusesSourcesItCannotLoadOrRecogniseWithoutOpeningTheDestination)
{
    temp_dir dir;
    // Near misses of the two signatures. FF D9 is followed by FF D8, so an SOI that is not at the
    // very start must not count, and the PNG signature lacks its eighth byte.
    const std::vector<std::pair<std::string, bytes>> unusable = {
        {"empty", {}},
        {"one byte", {0xFF}},
        {"FF D9", {0xFF, 0xD9, 0xFF, 0xD8}},
        {"seven PNG signature bytes", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}},
        {"GIF", text("GIF89a")},
    };
    std::vector<std::pair<std::string, std::string>> sources = {{"missing", dir.file("missing.jpg")},
                                                                {"directory", dir.path().string()}};
    for (const auto &[name, content] : unusable)
        sources.emplace_back(name, dir.write(name, content));
    // One byte over the load limit, sparse.
    const std::string large = dir.write("large.jpg", {0xFF, 0xD8});
    // The file begins with FF D8, so its size, not its signature, is what has to get it refused.
    fs::resize_file(large, velmora::FILE_SIZE_LIMIT + 1);
    sources.emplace_back("over the limit", large);

    // Two destinations, because each shows a different slip: the fresh path would reveal a file
    // created too early, the existing one a file emptied too early.
    const std::string existing = dir.write("existing.jpg", EXISTING);
    const std::string fresh = dir.file("fresh.jpg");
    for (const auto &[name, path] : sources) {
        EXPECT_EQ(exif_strip(path.c_str(), fresh.c_str(), EXIF_STRIP_ALL), -1) << name;
        EXPECT_EQ(exif_strip(path.c_str(), existing.c_str(), EXIF_STRIP_GPS), -1) << name;
        EXPECT_FALSE(fs::exists(fresh)) << name;
        EXPECT_EQ(read_all(existing), EXISTING) << name;
    }
}

TEST(StripFiles, RefusesNullPaths)
{
    temp_dir dir;
    const std::string source = dir.write("in.jpg", gps_jpeg());
    EXPECT_EQ(exif_strip(nullptr, dir.file("out.jpg").c_str(), EXIF_STRIP_ALL), -1);
    EXPECT_EQ(exif_strip(source.c_str(), nullptr, EXIF_STRIP_ALL), -1);
    EXPECT_EQ(exif_strip(nullptr, nullptr, EXIF_STRIP_ALL), -1);
    // The listing also shows that the call with a valid output path but no source created nothing.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"in.jpg"});
}

TEST(StripFiles, FailsWhenTheDestinationCannotBeOpened)
{
    temp_dir dir;
    const std::string source = dir.write("in.jpg", gps_jpeg());
    fs::create_directory(dir.file("sub"));
    // The first path lies in directories that do not exist, the second is itself a directory.
    for (const std::string &destination : {dir.file("no/such/dir.jpg"), dir.file("sub")})
        EXPECT_EQ(exif_strip(source.c_str(), destination.c_str(), EXIF_STRIP_ALL), -1) << destination;
}

// An existing destination is written over, not emptied first: whatever it
// held before, longer or shorter than the copy, none of it stays.
TEST(StripFiles, ReplacesAnExistingDestinationWhole)
{
    temp_dir dir;
    // The 300 KiB after the scan header stand for coded image data and are not part of any
    // segment.
    const bytes large_jpeg =
        jpeg({app0_jfif(), segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes(300 << 10, 0x11)});
    const bytes large_png =
        png({png_chunk("IHDR", bytes(13, 1)), png_chunk("tEXt", text("a") + bytes(100, 0)),
             png_chunk("IDAT", bytes(300 << 10, 2)), png_chunk("IEND", {})});
    const std::vector<std::pair<std::string, bytes>> sources = {{"small JPEG", gps_jpeg()},
                                                                {"large JPEG", large_jpeg},
                                                                {"PNG", text_png()},
                                                                {"large PNG", large_png}};
    for (const auto &[name, content] : sources) {
        const std::string source = dir.write("in", content);
        for (int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS}) {
            const bytes copy = expected_copy(source, mode);
            // For a copy of 1000 bytes the old sizes are 0, 500, 1000, 1001 and 7000. The last two
            // would leave 0x77 bytes at the end if the file were not cut to the length of the
            // copy.
            for (const std::size_t old_size :
                 {std::size_t{0}, copy.size() / 2, copy.size(), copy.size() + 1, copy.size() * 2 + 5000}) {
                const std::string destination = dir.write("out", bytes(old_size, 0x77));
                EXPECT_EQ(exif_strip(source.c_str(), destination.c_str(), mode), 0) << name;
                EXPECT_EQ(read_all(destination), copy)
                    << name << ", mode " << mode << ", " << old_size << " bytes before";
            }
        }
    }
}

// A full disk is a failure, whether the write itself or the flush at the
// close reports it.
TEST(StripFiles, ReportsAFailedWriteAsFailure)
{
    // On Linux, writes to this device fail with "no space left"; systems without it skip the test.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    temp_dir dir;
    const bytes big_scan = jpeg({app0_jfif(), segment(0xDA, {1, 1, 0, 0, 0x3F, 0}) + bytes(1 << 20, 0x11)});
    // Sizes from a few bytes to 1 MiB, so that a writer with a buffer can meet the error at the
    // close with the small files and during the pass with the large ones.
    const std::vector<std::pair<std::string, bytes>> sources = {
        {"small JPEG", gps_jpeg()},
        {"large JPEG", big_scan},
        {"PNG", text_png()},
        {"large PNG", png({png_chunk("IHDR", bytes(13, 1)), png_chunk("IDAT", bytes(1 << 20, 2))})},
    };
    for (const auto &[name, content] : sources) {
        const std::string source = dir.write("in", content);
        for (int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE})
            EXPECT_EQ(exif_strip(source.c_str(), "/dev/full", mode), -1) << name << ", mode " << mode;
    }
}

TEST(StripFiles, StripsAFileOntoItselfKeepingItsPermissions)
{
    const std::vector<std::pair<std::string, bytes>> sources = {{"photo.jpg", gps_jpeg()},
                                                                {"image.png", text_png()}};
    for (mode_t permissions : {0600, 0640, 0755}) {
        for (const auto &[name, content] : sources) {
            // A fresh directory for each case, so that the listing below must hold exactly one
            // name.
            temp_dir dir;
            const std::string path = dir.write(name, content);
            const bytes expected = expected_copy(path, EXIF_STRIP_GPS_AND_DEVICE);
            // Without a difference between source and copy, a call that did nothing would pass the
            // checks below.
            ASSERT_NE(expected, content);
            // Set by chmod because the umask can take bits away from the mode a new file is
            // created with.
            ASSERT_EQ(::chmod(path.c_str(), permissions), 0);
            // The same file, also by another spelling of its path.
            const std::string spelled = (dir.path() / "." / name).string();
            EXPECT_EQ(exif_strip(path.c_str(), spelled.c_str(), EXIF_STRIP_GPS_AND_DEVICE), 0) << name;
            EXPECT_EQ(read_all(path), expected) << name;
            EXPECT_EQ(permissions_of(path), permissions) << name;
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name}) << "temporary file left";
        }
    }
}

TEST(StripFiles, LeavesTheSameFileUntouchedWhenThePassFails)
{
    temp_dir dir;
    const std::string path = dir.write("photo.jpg", broken_jpeg());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_ALL), -1);
    // The pass fails only after output has been produced, so this holds only if that output never
    // went into the source itself.
    EXPECT_EQ(read_all(path), broken_jpeg());
    EXPECT_EQ(permissions_of(path), 0644u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});

    // Distinct paths keep what was written before the failure, and nothing
    // of what they held before.
    const std::string other = dir.file("other.jpg");
    EXPECT_EQ(exif_strip(path.c_str(), other.c_str(), EXIF_STRIP_ALL), -1);
    EXPECT_EQ(read_all(other), jpeg({app0_jfif()}));
    // One old size is below the partial copy and one above it, so both growing and cutting the old
    // file are covered.
    for (const std::size_t old_size : {std::size_t{4}, std::size_t{5000}}) {
        dir.write("other.jpg", bytes(old_size, 0x77));
        EXPECT_EQ(exif_strip(path.c_str(), other.c_str(), EXIF_STRIP_ALL), -1);
        EXPECT_EQ(read_all(other), jpeg({app0_jfif()})) << old_size << " bytes before";
    }
}

TEST(StripFiles, ReplacesTheFileBehindASymbolicLinkAndKeepsTheLink)
{
    temp_dir dir;
    fs::create_directory(dir.file("real"));
    const std::string target = dir.write("real/photo.jpg", gps_jpeg());
    const bytes expected = expected_copy(target, EXIF_STRIP_GPS);
    const std::string link = dir.file("link.jpg");
    const std::string link_to_link = dir.file("link2.jpg");
    // Relative targets are resolved from the directory that holds the link, so link2.jpg leads to
    // link.jpg and that to real/photo.jpg.
    fs::create_symlink("real/photo.jpg", link);
    fs::create_symlink("link.jpg", link_to_link);

    // Each pair names one file by two routes: the target onto its link, the link onto itself, and
    // the chain of two links onto the target.
    for (const auto &[source, destination] :
         {std::pair{target, link}, std::pair{link, link}, std::pair{link_to_link, target}}) {
        // Puts the original bytes back, since the round before stripped this very file.
        dir.write("real/photo.jpg", gps_jpeg());
        EXPECT_EQ(exif_strip(source.c_str(), destination.c_str(), EXIF_STRIP_GPS), 0)
            << source << " to " << destination;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), "real/photo.jpg");
        EXPECT_TRUE(fs::is_symlink(link_to_link));
        EXPECT_EQ(read_all(target), expected);
        // The listing is of the target's directory, where a leftover temporary file beside the
        // real photo would show.
        EXPECT_EQ(names_in(dir.file("real")), std::vector<std::string>{"photo.jpg"});
    }
}

// A second name of the same file gets the copy; the source's name keeps
// the original bytes rather than being rewritten through the shared inode.
TEST(StripFiles, GivesAHardLinkedDestinationItsOwnCopy)
{
    temp_dir dir;
    const std::string source = dir.write("photo.jpg", gps_jpeg());
    const std::string second = dir.file("second.jpg");
    fs::create_hard_link(source, second);
    EXPECT_EQ(exif_strip(source.c_str(), second.c_str(), EXIF_STRIP_ALL), 0);
    // expected_copy reads the source after the strip here, which is right only while the source
    // keeps its original bytes; the next check confirms that it does.
    EXPECT_EQ(read_all(second), expected_copy(source, EXIF_STRIP_ALL));
    EXPECT_EQ(read_all(source), gps_jpeg());
}

TEST(StripFiles, LeavesTheSameFileUntouchedWhenNoTemporaryFileCanBeMade)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "directory permissions do not bind root";
    temp_dir dir;
    fs::create_directory(dir.file("locked"));
    const std::string path = dir.write("locked/photo.jpg", gps_jpeg());
    // Without the write bit no new file can be made in the directory, but photo.jpg itself can
    // still be written. The call must therefore fail rather than fall back to rewriting the photo
    // in place.
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0555), 0);
    EXPECT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS), -1);
    EXPECT_EQ(read_all(path), gps_jpeg());
    // The listing needs only read permission. The write bit is given back afterwards because files
    // cannot be deleted from a directory without it.
    EXPECT_EQ(names_in(dir.file("locked")), std::vector<std::string>{"photo.jpg"});
    ::chmod(dir.file("locked").c_str(), 0755);
}
