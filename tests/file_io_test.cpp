/*
 * Checks file recognition and whole-file loading against real files written to a temporary
 * directory. One table of short byte strings drives both the in-memory signature functions and
 * exif_supported, so a difference between the two shows up. The remaining tests probe read_file at
 * its edges: missing and empty files, a directory, a null path, and sizes at the limit and one
 * byte past it. In the ReadFile tests a refused load is paired with exif_has_gps, which must
 * answer -1 for the same path.
 */
#include "support/builder.h"
#include "file_io.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace build;
using velmora::FILE_SIZE_LIMIT;
using velmora::read_file;

namespace {

struct signature_case {
    const char *name;
    bytes content;
    bool jpeg;
    bool png;
};

const std::vector<signature_case> &signature_cases()
{
    // Near misses sit beside the hits: FF D9 FF D8 has the JPEG marker at offset 2, where it must
    // not count, and the seven-byte PNG case stops one byte short of the signature.
    static const std::vector<signature_case> cases = {
        {"one_byte", {0xFF}, false, false},
        {"soi_alone", {0xFF, 0xD8}, true, false},
        {"soi_then_anything", {0xFF, 0xD8, 0x00, 0x42}, true, false},
        {"ff_then_other", {0xFF, 0xD9, 0xFF, 0xD8}, false, false},
        {"png_first_seven", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, false, false},
        {"png_signature", png_signature(), false, true},
        {"png_then_anything", png_signature() + text("IHDR"), false, true},
        {"png_wrong_last_byte", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0B}, false, false},
        {"text", text("GIF89a.."), false, false},
    };
    return cases;
}

} // namespace

TEST(Signatures, JpegIsTestedOnTwoBytesAndPngOnEight)
{
    for (const auto &c : signature_cases()) {
        EXPECT_EQ(velmora::has_jpeg_signature(c.content), c.jpeg) << c.name;
        EXPECT_EQ(velmora::has_png_signature(c.content), c.png) << c.name;
    }
}

TEST(Supported, AnswersFromTheFirstEightBytesOfTheFile)
{
    temp_dir dir;
    for (const auto &c : signature_cases())
        EXPECT_EQ(exif_supported(dir.write(c.name, c.content).c_str()), c.jpeg || c.png ? 1 : 0)
            << c.name << ": " << hex(c.content);
}

TEST(Supported, RefusesWhatCannotBeOpenedOrIsEmpty)
{
    temp_dir dir;
    EXPECT_EQ(exif_supported(dir.file("missing").c_str()), 0);
    EXPECT_EQ(exif_supported(dir.write("empty", {}).c_str()), 0);
    EXPECT_EQ(exif_supported(nullptr), 0);
}

TEST(Supported, IsNotBoundByTheSizeLimit)
{
    temp_dir dir;
    // The file is grown with zero bytes, so the JPEG start stays in front while the size passes
    // the limit by one.
    const std::string path = dir.write("big.jpg", jpeg({}));
    std::filesystem::resize_file(path, FILE_SIZE_LIMIT + 1);
    EXPECT_EQ(exif_supported(path.c_str()), 1);
    EXPECT_FALSE(read_file(path.c_str()));
}

TEST(ReadFile, LoadsExactlyTheBytesOfTheFile)
{
    temp_dir dir;
    for (const bytes &content : {bytes{0x42}, jpeg({app0_jfif(), scan()})}) {
        const auto loaded = read_file(dir.write("f", content).c_str());
        ASSERT_TRUE(loaded) << hex(content);
        EXPECT_EQ(bytes(loaded->bytes().begin(), loaded->bytes().end()), content);
    }
}

TEST(ReadFile, TakesAFileOfExactlyTheLimitAndRefusesOneByteMore)
{
    temp_dir dir;
    const std::string path = dir.write("sparse", jpeg({}));
    // The zero bytes that resize_file adds give the last byte a known value, checked below at
    // index FILE_SIZE_LIMIT - 1.
    std::filesystem::resize_file(path, FILE_SIZE_LIMIT);
    const auto at_limit = read_file(path.c_str());
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->length, FILE_SIZE_LIMIT);
    EXPECT_EQ(at_limit->bytes()[1], 0xD8);
    EXPECT_EQ(at_limit->bytes()[FILE_SIZE_LIMIT - 1], 0);

    std::filesystem::resize_file(path, FILE_SIZE_LIMIT + 1);
    EXPECT_FALSE(read_file(path.c_str()));
    EXPECT_EQ(exif_has_gps(path.c_str()), -1);
}

TEST(ReadFile, RefusesWhatCannotBeLoaded)
{
    temp_dir dir;
    // A regular file used as a parent directory makes the path below it impossible to open.
    const std::string plain = dir.write("plain", {1, 2, 3});
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"missing", dir.file("missing")},
        {"empty", dir.write("empty", {})},
        {"below a plain file", plain + "/child"},
        {"a directory", dir.path().string()},
    };
    for (const auto &[name, path] : cases) {
        EXPECT_FALSE(read_file(path.c_str())) << name;
        EXPECT_EQ(exif_has_gps(path.c_str()), -1) << name;
    }
    EXPECT_FALSE(read_file(nullptr));
    EXPECT_EQ(exif_has_gps(nullptr), -1);
}
