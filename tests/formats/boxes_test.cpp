// The box walk that HEIF, AVIF, JPEG XL and later video share, and the EXIF
// block each format hands to the report: sizes of every width, bounds and
// depth, over spans built here.
#include "scrub/boxes.h"
#include "scrub/heif.h"
#include "scrub/jxl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using privacy::box;

// Takes the bytes from the top down, the cast keeping the low eight bits of each shift: be(42, 2)
// gives 0x00 0x2A. A value wider than `size` bytes loses its high bytes without an error.
bytes be(std::uint64_t value, int size)
{
    bytes out;
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes text(std::string_view s)
{
    return {s.begin(), s.end()};
}

// The size field counts its own eight header bytes too, so a payload of 4 gives a size of 12.
// Wrong sizes are built by hand with `be` and `text` instead.
bytes plain(std::string_view type, const bytes &payload)
{
    return cat({be(8 + payload.size(), 4), text(type), payload});
}

struct walked {
    std::string type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t header_size;
};

struct walk_case {
    const char *name;
    bytes file;
    std::optional<std::vector<walked>> boxes; // nothing: the walk refuses
};

// An empty list and no list are different answers: a range of no bytes is walked with success and
// holds no boxes, while a damaged one gives nothing at all, even for the boxes before the damage.
TEST(BoxWalk, ReadsEverySizeFormAndRefusesWhatRunsPastItsRange)
{
    const bytes uuid(16, 0xAB);
    // The header grows with the form: 8 bytes plain, 16 with a 64-bit size, 24 with a user type.
    // So a largesize of 15 is one byte too small, and a uuid box of 12 leaves 4 bytes where the
    // user type needs 16. With size 0, the second box starts at 8 and takes 4 + 4 + 5 = 13 bytes
    // to the end.
    const walk_case cases[] = {
        {"plain boxes", cat({plain("ftyp", bytes(4, 1)), plain("free", {})}),
         std::vector<walked>{{"ftyp", 0, 12, 8}, {"free", 12, 8, 8}}},
        {"a 64-bit largesize", cat({be(1, 4), text("mdat"), be(20, 8), bytes(4, 9)}),
         std::vector<walked>{{"mdat", 0, 20, 16}}},
        {"size 0 runs to the end", cat({plain("ftyp", {}), be(0, 4), text("mdat"), bytes(5, 9)}),
         std::vector<walked>{{"ftyp", 0, 8, 8}, {"mdat", 8, 13, 8}}},
        {"a uuid box carries its user type in its header",
         cat({be(8 + 16 + 2, 4), text("uuid"), uuid, bytes(2, 0)}), std::vector<walked>{{"uuid", 0, 26, 24}}},
        {"an empty range", {}, std::vector<walked>{}},
        {"a size past the end", cat({be(100, 4), text("free")}), std::nullopt},
        {"a size below the header", cat({be(7, 4), text("free")}), std::nullopt},
        {"a header cut short", bytes{0, 0, 0, 8, 'f'}, std::nullopt},
        {"a largesize cut short", cat({be(1, 4), text("mdat"), be(0, 4)}), std::nullopt},
        {"a largesize past the end", cat({be(1, 4), text("mdat"), be(UINT64_MAX, 8)}), std::nullopt},
        {"a largesize below its header", cat({be(1, 4), text("mdat"), be(15, 8)}), std::nullopt},
        {"a uuid cut short", cat({be(8 + 4, 4), text("uuid"), bytes(4, 0)}), std::nullopt},
    };
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = privacy::walk_boxes(c.file, 0, c.file.size());
        // Has to stop the test on a mismatch, because the lines below dereference both lists.
        ASSERT_EQ(found.has_value(), c.boxes.has_value());
        if (!found)
            continue;
        // Equal lengths are needed before the loop indexes the expected list by the walk's count.
        ASSERT_EQ(found->size(), c.boxes->size());
        for (std::size_t i = 0; i < found->size(); ++i) {
            const box &b = (*found)[i];
            const walked &w = (*c.boxes)[i];
            EXPECT_TRUE(b.is(w.type)) << i;
            EXPECT_EQ(b.offset, w.offset) << i;
            EXPECT_EQ(b.size, w.size) << i;
            EXPECT_EQ(b.header_size, w.header_size) << i;
        }
    }
}

TEST(BoxWalk, ChildrenStayInsideTheirParentAndNestingIsBounded)
{
    // A child that claims more than its parent holds, though the file has it.
    const bytes overflowing = cat({be(8 + 8, 4), text("meta"), be(20, 4), text("hdlr"), bytes(12, 0)});
    // The walk covers only the 16 bytes of the parent. Its child starts at 8 and claims 20, so it
    // ends at 28: the end of the file, but 12 bytes past the parent.
    const auto outer = privacy::walk_boxes(overflowing, 0, 16);
    ASSERT_TRUE(outer.has_value());
    EXPECT_FALSE(privacy::child_boxes(overflowing, outer->front()).has_value());
    // More skipped than the payload holds.
    EXPECT_FALSE(privacy::child_boxes(overflowing, outer->front(), 9).has_value());

    // Boxes nested one in another deeper than any file nests them.
    bytes nested = plain("free", {});
    // Wraps the innermost box MAX_BOX_DEPTH + 2 times, so the descent below meets the limit before
    // it runs out of moov boxes.
    for (unsigned depth = 0; depth <= privacy::MAX_BOX_DEPTH + 1; ++depth)
        nested = plain("moov", nested);
    auto level = privacy::walk_boxes(nested, 0, nested.size());
    unsigned deepest = 0;
    // Ends on a refusal, an empty level or the innermost free box. Only the refusal leaves `level`
    // without a value, so a walk without a limit fails the check after the loop.
    while (level && !level->empty() && level->front().is("moov")) {
        deepest = level->front().depth;
        level = privacy::child_boxes(nested, level->front());
    }
    EXPECT_FALSE(level.has_value());
    EXPECT_EQ(deepest, privacy::MAX_BOX_DEPTH);
}

TEST(BoxWalk, FieldsReadWithinTheirRangeOnly)
{
    // The reads use up the nine bytes exactly: 2, 0, 2, then "ab" with its zero, then "cd".
    // Reading no bytes gives 0 and moves nothing, so a 0 alone does not mean failure; `ok` tells
    // the two apart.
    const bytes data = {0x12, 0x34, 0x56, 0x78, 'a', 'b', 0, 'c', 'd'};
    privacy::field_reader r(data, 0, data.size());
    EXPECT_EQ(r.number(2), 0x1234U);
    EXPECT_EQ(r.number(0), 0U);
    EXPECT_EQ(r.number(2), 0x5678U);
    EXPECT_EQ(r.text(), "ab");
    EXPECT_EQ(r.text(), "cd"); // the last text may end with its range
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.number(1), 0U);
    EXPECT_FALSE(r.ok);
    privacy::field_reader wide(data, 2, 6);
    // Eight bytes are more than the range holds: the answer is 0, not a number made of the bytes
    // that are there.
    EXPECT_EQ(wide.number(8), 0U);
    EXPECT_FALSE(wide.ok);
}

// An EXIF payload: the offset to its TIFF header, then a header alone.
const bytes EXIF_PAYLOAD = cat({be(2, 4), bytes{0, 0}, text("MM"), be(42, 2), be(8, 4)});

TEST(FormatExif, IsTheTiffBlockAfterItsOffsetWithinTheFile)
{
    // The signature box and the ftyp box take 12 bytes each, so the Exif box starts at 24 and its
    // payload at 32.
    const bytes jxl =
        cat({bytes{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, plain("ftyp", text("jxl ")),
             plain("Exif", EXIF_PAYLOAD), plain("jxlc", bytes{0xFF, 0x0A})});
    const auto block = privacy::jxl_exif(jxl);
    ASSERT_TRUE(block.has_value());
    const velmora::byte_span found = block->bytes();
    EXPECT_EQ(bytes(found.begin(), found.end()), cat({text("MM"), be(42, 2), be(8, 4)}));

    bytes bad = jxl;
    // Byte 35 is the lowest byte of the four-byte offset at 32. The payload has 14 bytes, so an
    // offset of 200 leaves it.
    bad[12 + 12 + 8 + 3] = 200; // the offset now points past the payload
    EXPECT_FALSE(privacy::jxl_exif(bad).has_value());
    // A bare JPEG XL codestream has no boxes, so there is no Exif box to find.
    EXPECT_FALSE(privacy::jxl_exif(bytes{0xFF, 0x0A, 1, 2}).has_value());
}

TEST(FormatExif, OfAHeifPhotoIsItsPrimaryImagesExifItem)
{
    for (const char *name : {"boxes/generated_gps.heic", "boxes/generated_gps.avif"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(VELMORA_TEST_DATA_DIR) + "/" + name, std::ios::binary);
        const bytes file(std::istreambuf_iterator<char>(in), {});
        // A fixture that cannot be opened also reads as empty, and stops the test here.
        ASSERT_FALSE(file.empty());
        const auto block = privacy::heif_exif(file);
        ASSERT_TRUE(block.has_value());
        // One extent: the block is read where it lies.
        EXPECT_TRUE(block->built.empty());
        const velmora::byte_span found = block->bytes();
        ASSERT_GE(found.size(), 8U);
        const std::string order(found.begin(), found.begin() + 2);
        EXPECT_TRUE(order == "MM" || order == "II") << order;
        // Together the two bounds show that the span points into the file's own buffer and not
        // into a copy.
        EXPECT_GE(found.data(), file.data());
        EXPECT_LE(found.data() + found.size(), file.data() + file.size());
    }
}

} // namespace
