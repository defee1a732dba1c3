// Zeroing a file where it lies gives exif_strip's copy byte for byte, and
// every prefix of the writes leaves no position readable and a file that a
// second run completes.
#include "support/builder.h"
#include "corpus.h"
#include "hostile_shapes.h"
#include "in_situ.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using build::bytes;
using velmora::in_situ_answer;
namespace fs = std::filesystem;

// The modes for which a plan can be ready; EXIF_STRIP_ALL is declined.
constexpr int GPS_MODES[] = {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE};
// More than a plan can hold, so the limit never cuts it short.
constexpr std::size_t ALL_WRITES = std::numeric_limits<std::size_t>::max();

// Passes the whole file as the head, so the planner has no reason to ask for more.
velmora::in_situ_plan plan_of(const bytes &file, int mode)
{
    return velmora::plan_in_situ(file, file.size(), mode);
}

// exif_strip's copy, or nothing when it fails.
std::optional<bytes> library_copy(const build::temp_dir &dir, const bytes &source, int mode)
{
    const std::string in = dir.write("source", source);
    const std::string out = dir.file("copy");
    if (exif_strip(in.c_str(), out.c_str(), mode) != 0)
        return std::nullopt;
    return build::read_all(out);
}

// `file` with the first `limit` writes of its plan made through a descriptor.
bytes zeroed(const build::temp_dir &dir, const bytes &file, int mode, std::size_t limit = ALL_WRITES)
{
    const std::string path = dir.write("in-situ", file);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const velmora::in_situ_plan plan = plan_of(file, mode);
    EXPECT_EQ(plan.answer, in_situ_answer::ready);
    // Has to report success also when `limit` stops it before the end of the plan.
    EXPECT_TRUE(velmora::write_plan(fd, plan.writes, limit));
    ::close(fd);
    return build::read_all(path);
}

// Checks that a ready plan gives the library's copy; true when it was ready.
bool check_matches_library(const bytes &file, int mode, const std::string &name)
{
    build::temp_dir dir;
    const velmora::in_situ_plan plan = plan_of(file, mode);
    // The whole file was given, so need_more is wrong here. A declined plan is no failure at this
    // point: the result false leaves the verdict to the caller.
    EXPECT_NE(plan.answer, in_situ_answer::need_more) << name;
    if (plan.answer != in_situ_answer::ready)
        return false;
    const auto expected = library_copy(dir, file, mode);
    // A ready plan for a file that exif_strip refuses is a failure, though the result is still
    // true.
    EXPECT_TRUE(expected) << name << " mode " << mode << ": ready, but exif_strip fails";
    if (expected) {
        const bytes got = zeroed(dir, file, mode);
        EXPECT_EQ(got, *expected) << name << " mode " << mode << ": " << build::difference(got, *expected);
    }
    return true;
}

// Looks at the top folder alone and takes the extension exactly as ".jpg". The order of the files
// is unspecified.
std::vector<fs::path> test_data_jpegs()
{
    std::vector<fs::path> found;
    for (const auto &e : fs::directory_iterator(VELMORA_TEST_DATA_DIR))
        if (e.path().extension() == ".jpg")
            found.push_back(e.path());
    return found;
}

TEST(InSitu, GivesTheLibraryCopyOfEveryTestDataFile)
{
    for (const fs::path &file : test_data_jpegs())
        for (const int mode : GPS_MODES)
            EXPECT_TRUE(check_matches_library(build::read_all(file), mode, file.filename()));
}

TEST(InSitu, GivesTheLibraryCopyOfEveryCorpusFile)
{
    REQUIRE_CORPUS();
    std::size_t ready = 0;
    std::size_t jpegs = 0;
    for (const char *folder : {"jpeg", "malformed"})
        for (const fs::path &file : corpus::files(folder))
            for (const int mode : GPS_MODES) {
                const bytes content = build::read_all(file);
                // Counted once per mode, as `ready` is, so ten camera files give 20 and at least
                // 18 ready plans are wanted.
                jpegs += std::string(folder) == "jpeg" ? 1 : 0;
                ready += check_matches_library(content, mode, corpus::key(file)) ? 1 : 0;
            }
    // Camera files reach their scan: nearly all of them go in situ.
    EXPECT_GE(ready, jpegs * 9 / 10);
}

// 51° 30' 12.34" N, 0° 7' 3" W, both nonzero so that position_readable can see them. The make is
// too long for its entry and lies outside the directory, while "M1" and its NUL fit inside, so a
// device strip meets both kinds.
bytes gps_tiff(build::order o)
{
    const build::tiff t(o);
    const build::directory ifd0 = {t.ascii(0x010F, "Maker of cameras"), t.ascii(0x0110, "M1"),
                                   t.pointer(0x8825, 1)};
    const build::directory gps = {t.ascii(0x0001, "N"), t.rationals(0x0002, {{51, 1}, {30, 1}, {1234, 100}}),
                                  t.ascii(0x0003, "W"), t.rationals(0x0004, {{0, 1}, {7, 1}, {3, 1}})};
    return t.build({ifd0, gps});
}

TEST(InSitu, GivesTheLibraryCopyOfGeneratedFiles)
{
    using namespace build;
    const bytes little = gps_tiff(order::little);
    const bytes big = gps_tiff(order::big);
    // Each case must come out ready, the one without EXIF included, and not merely match when it
    // does.
    std::vector<std::pair<std::string, bytes>> cases = {
        {"one EXIF segment", jpeg({app0_jfif(), exif_app1(little), scan()})},
        {"big-endian", jpeg({exif_app1(big), scan()})},
        {"two EXIF segments", jpeg({exif_app1(little), segment(0xE2, text("icc")), exif_app1(big), scan()})},
        {"EXIF after the scan", jpeg({exif_app1(little), scan(), exif_app1(big)})},
        {"fill bytes and standalone markers", jpeg({marker(0xD0), exif_app1(big), scan()})},
        {"ordinary block", jpeg({exif_app1(ordinary_tiff(order::big, 4096)), scan()})},
        {"largest ordinary block",
         jpeg({exif_app1(ordinary_tiff(order::little, MAX_EXIF_TIFF_SIZE)), scan()})},
        {"no EXIF", jpeg({app0_jfif(), scan()})},
    };
    // Six shapes, two byte orders and two counts add 24 cases. Three is the smallest count at
    // which gps_to_ifd0 holds a pointer.
    for (const hostile_shape shape : HOSTILE_SHAPES)
        for (const order o : {order::little, order::big})
            for (const std::size_t count : {std::size_t{3}, largest_count(shape, o)})
                cases.emplace_back(shape_name(shape) + " x" + std::to_string(count),
                                   jpeg_with_tiff(hostile_tiff(shape, o, count)));
    for (const auto &[name, file] : cases)
        for (const int mode : GPS_MODES)
            EXPECT_TRUE(check_matches_library(file, mode, name));
}

TEST(InSitu, DeclinesWhatTheCopyWouldNotKeepAtItsLength)
{
    using namespace build;
    const bytes exif = exif_app1(gps_tiff(order::little));
    const bytes ordinary = jpeg({exif, scan()});
    // In each case the planner sees the whole file, so a missing scan is final and the answer is
    // declined, not need_more. A length field counts its own two bytes, which makes 1 impossible,
    // and a length of 200 runs past the few bytes that follow it.
    const struct {
        const char *name;
        bytes file;
        int mode;
    } cases[] = {
        {"mode all", ordinary, EXIF_STRIP_ALL},
        {"unknown mode", ordinary, 3},
        {"EOI before any scan", jpeg({exif, EOI, scan()}), EXIF_STRIP_GPS},
        {"no scan at all", jpeg({exif}), EXIF_STRIP_GPS},
        {"a byte that is no marker", jpeg({exif, text("xy"), scan()}), EXIF_STRIP_GPS},
        {"one byte after the segments", jpeg({exif, text("x")}), EXIF_STRIP_GPS},
        {"segment past the end", jpeg({exif, segment_with_length(0xE2, 200, text("short"))}), EXIF_STRIP_GPS},
        {"length field below 2", jpeg({exif, segment_with_length(0xE2, 1, {}), scan()}), EXIF_STRIP_GPS},
        {"PNG", png({png_chunk("IEND", {})}), EXIF_STRIP_GPS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plan_of(c.file, c.mode).answer, in_situ_answer::declined) << c.name;
}

TEST(InSitu, AsksForMoreWhenTheHeadEndsBeforeTheScan)
{
    using namespace build;
    // SOI, four bytes of marker and length and 3000 of filling put the EXIF segment at offset
    // 3006.
    const bytes file = jpeg({segment(0xE2, bytes(3000, 7)), exif_app1(gps_tiff(order::big)), scan()});
    const auto whole = plan_of(file, EXIF_STRIP_GPS);
    ASSERT_EQ(whole.answer, in_situ_answer::ready);
    // The heads end after SOI, halfway through a marker, inside the first segment, after the EXIF
    // segment's marker and length, and one byte into the scan's marker.
    for (const std::size_t head : {std::size_t{2}, std::size_t{3}, std::size_t{100}, std::size_t{3010},
                                   file.size() - scan().size() + 1}) {
        const bytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head));
        // The true file size goes along with the short head, which tells the planner that there is
        // more to read.
        EXPECT_EQ(velmora::plan_in_situ(part, file.size(), EXIF_STRIP_GPS).answer, in_situ_answer::need_more)
            << head;
    }
    // Keeps the first two bytes of the scan, its marker. That is enough for a plan with as many
    // writes as the whole file gives.
    const bytes to_scan(file.begin(), file.end() - static_cast<std::ptrdiff_t>(scan().size() - 2));
    const auto enough = velmora::plan_in_situ(to_scan, file.size(), EXIF_STRIP_GPS);
    ASSERT_EQ(enough.answer, in_situ_answer::ready);
    EXPECT_EQ(enough.writes.size(), whole.writes.size());
}

// The pixels as djpeg gives them.
std::string decoded(const build::temp_dir &dir, const bytes &file)
{
    const std::string path = dir.write("decode.jpg", file);
    // Errors are thrown away. If djpeg is missing or cannot read the file, the result is empty and
    // check_every_prefix leaves the pixels out.
    FILE *pipe = ::popen(("djpeg -pnm '" + path + "' 2>/dev/null").c_str(), "r");
    std::string pixels;
    char chunk[1 << 16];
    // Appends by length, since pixel data may contain zero bytes.
    for (std::size_t n; pipe != nullptr && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        pixels.append(chunk, n);
    if (pipe != nullptr)
        ::pclose(pipe);
    return pixels;
}

// A nonzero latitude or longitude in exif_read's report.
bool position_readable(const build::temp_dir &dir, const bytes &file)
{
    const std::string path = dir.write("read.jpg", file);
    // With exceptions off, a report that is no JSON becomes a discarded value, which is no object
    // and so counts as no position.
    const auto report = nlohmann::json::parse(exif_read(path.c_str()), nullptr, false);
    // One nonzero coordinate is enough. A key that is absent, not a number or 0 does not count.
    for (const char *key : {"gps_lat", "gps_lon"})
        if (report.is_object() && report.contains(key) && report[key].is_number() && report[key] != 0)
            return true;
    return false;
}

void check_every_prefix(const bytes &source, int mode, const std::string &name)
{
    build::temp_dir dir;
    const auto plan = plan_of(source, mode);
    const auto expected = library_copy(dir, source, mode);
    // Without a position in the source there is nothing to lose, so such files pass without a
    // check, as do those that are declined or that exif_strip refuses.
    if (plan.answer != in_situ_answer::ready || !expected || !position_readable(dir, source))
        return;
    // A generated file's scan is no image: it is checked by bytes alone.
    const std::string pixels = decoded(dir, source);
    // Plays a stop after each write: a plan of three writes gives four states, from the untouched
    // file to the finished one.
    for (std::size_t k = 0; k <= plan.writes.size(); ++k) {
        const bytes crashed = zeroed(dir, source, mode, k);
        // At k = 0 the position is still there. From the first write on it must be gone, so the
        // order of the writes in a plan matters, also with two EXIF segments.
        if (k > 0) {
            EXPECT_FALSE(position_readable(dir, crashed)) << name << " mode " << mode << " after " << k;
        }
        // Each byte is either the old or the final one, never a third value. ASSERT stops at the
        // first mismatch instead of reporting thousands.
        for (std::size_t i = 0; i < source.size(); ++i)
            ASSERT_TRUE(crashed[i] == source[i] || crashed[i] == (*expected)[i]) << name << " at " << i;
        if (!pixels.empty()) {
            EXPECT_EQ(decoded(dir, crashed), pixels) << name << " after " << k;
        }
        // The second run plans afresh from the half-written file, which must still be ready. After
        // the last write this also shows that a finished file stays as it is.
        EXPECT_EQ(zeroed(dir, crashed, mode), *expected) << name << " mode " << mode << " rerun after " << k;
    }
}

TEST(InSitu, EveryPrefixOfTheWritesLeavesNoPositionAndARerunCompletesIt)
{
    using namespace build;
    for (const fs::path &file : test_data_jpegs())
        for (const int mode : GPS_MODES)
            check_every_prefix(read_all(file), mode, file.filename());
    // Two segments with a position each, in different byte orders, so clearing one alone is not
    // enough.
    const bytes generated =
        jpeg({exif_app1(gps_tiff(order::little)), exif_app1(gps_tiff(order::big)), scan()});
    for (const int mode : GPS_MODES)
        check_every_prefix(generated, mode, "two EXIF segments");
}

TEST(InSitu, EveryPrefixOfTheWritesOnCorpusFiles)
{
    REQUIRE_CORPUS();
    // Files without a position drop out inside check_every_prefix, so none are counted here.
    for (const fs::path &file : corpus::files("jpeg"))
        for (const int mode : GPS_MODES)
            check_every_prefix(build::read_all(file), mode, corpus::key(file));
}

} // namespace
