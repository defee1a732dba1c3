// The library's walks set beside the straightforward ones they replaced:
// the same record and the same zeroed bytes for fixtures, real photos,
// blocks built to be costly, and seeded mutations of those.
#include "support/builder.h"
#include "corpus.h"
#include "extract.h"
#include "hostile_shapes.h"
#include "jpeg_scan.h"
#include "reference_walks.h"
#include "tiff_blank.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace build;
using namespace velmora;

namespace {

// Empty when both walks agree on `tiff`; otherwise what differs.
std::string walk_difference(byte_span tiff)
{
    exif_info got{};
    exif_info expected{};
    const exif_outcome got_outcome = read_exif_info(tiff, got);
    const exif_outcome expected_outcome = reference::read_exif_info_walk(tiff, expected);
    if (got_outcome != expected_outcome)
        return "read outcome differs";
    const std::string record = reference::record_difference(got, expected);
    if (!record.empty())
        return "read: " + record;
    for (const int mode : {EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
        bytes blanked(tiff.begin(), tiff.end());
        bytes reference(tiff.begin(), tiff.end());
        if (!blank_exif_tiff(tiff, blanked, mode))
            return "blanking ran out of memory";
        reference::blank_exif_tiff_walk(tiff, reference, mode);
        if (blanked != reference)
            return "mode " + std::to_string(mode) + " blanks differently: " + difference(blanked, reference);
    }
    return {};
}

void expect_same_walks_on_file(const std::filesystem::path &file)
{
    const bytes content = read_all(file.string());
    const auto tiff = jpeg_find_exif(byte_span(content));
    if (tiff) {
        EXPECT_EQ(walk_difference(*tiff), "") << file;
    }
}

TEST(WalkEquivalence, FixturesWalkAsBefore)
{
    for (const auto &entry : std::filesystem::directory_iterator(VELMORA_TEST_DATA_DIR))
        if (entry.is_regular_file())
            expect_same_walks_on_file(entry.path());
}

TEST(WalkEquivalence, CorpusWalksAsBefore)
{
    REQUIRE_CORPUS();
    for (const char *folder : {"jpeg", "malformed"})
        for (const auto &file : corpus::files(folder))
            expect_same_walks_on_file(file);
}

// Counts small enough for the reference to walk quickly, and large enough
// for directories to overlap in every way the shapes allow.
constexpr std::size_t SHAPE_COUNTS[] = {1, 2, 3, 13, 40, 150};

TEST(WalkEquivalence, CostlyShapesWalkAsBefore)
{
    for (const hostile_shape shape : HOSTILE_SHAPES)
        for (const order o : {order::little, order::big})
            for (const std::size_t count : SHAPE_COUNTS)
                EXPECT_EQ(walk_difference(hostile_tiff(shape, o, count)), "")
                    << shape_name(shape) << (o == order::big ? " MM " : " II ") << count;
}

TEST(WalkEquivalence, OrdinaryBlockWalksAsBefore)
{
    for (const order o : {order::little, order::big})
        EXPECT_EQ(walk_difference(ordinary_tiff(o, 4096)), "");
}

// Values that steer a walk: small counts and offsets, a lattice step, the
// GPS and pointer tags, the types whose sizes differ.
constexpr std::uint8_t STEERING_BYTES[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0C,
                                           0x0D, 0x10, 0x25, 0x69, 0x87, 0x88, 0xA0, 0xFF};

// Overwrites a few bytes, mostly inside IFD0 and the directories that follow
// it, with random or steering values.
bytes mutated(bytes b, xorshift &rng)
{
    const std::uint32_t changes = 1 + rng.next() % 6;
    for (std::uint32_t c = 0; c < changes; ++c) {
        const std::size_t span = rng.next() % 2 ? std::min<std::size_t>(b.size(), 512) : b.size();
        const std::size_t at = rng.next() % span;
        b[at] = rng.next() % 2 ? STEERING_BYTES[rng.next() % std::size(STEERING_BYTES)]
                               : static_cast<std::uint8_t>(rng.next());
    }
    return b;
}

constexpr int MUTATIONS_PER_SHAPE = 300;
constexpr std::size_t MUTATED_COUNT = 24;

TEST(WalkEquivalence, MutatedShapesWalkAsBefore)
{
    xorshift rng{0x5EED1234};
    for (const hostile_shape shape : HOSTILE_SHAPES) {
        for (const order o : {order::little, order::big}) {
            const bytes base = hostile_tiff(shape, o, MUTATED_COUNT);
            for (int i = 0; i < MUTATIONS_PER_SHAPE; ++i) {
                const bytes input = mutated(base, rng);
                const std::string fault = walk_difference(input);
                ASSERT_EQ(fault, "") << shape_name(shape) << " mutation " << i << ": " << hex(input);
            }
        }
    }
}

// The fuzz seeds and the benchmark take the shapes at the size of a whole
// segment; they must fit one.
TEST(WalkEquivalence, LargestCountsFitOneSegment)
{
    for (const hostile_shape shape : HOSTILE_SHAPES) {
        const std::size_t count = largest_count(shape, order::little);
        EXPECT_LE(hostile_tiff(shape, order::little, count).size(), MAX_EXIF_TIFF_SIZE) << shape_name(shape);
        EXPECT_GT(hostile_tiff(shape, order::little, count + 1).size(), MAX_EXIF_TIFF_SIZE)
            << shape_name(shape);
    }
    EXPECT_EQ(ordinary_tiff(order::little, MAX_EXIF_TIFF_SIZE).size(), MAX_EXIF_TIFF_SIZE);
}

} // namespace
