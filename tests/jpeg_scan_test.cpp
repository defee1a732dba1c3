/*
 * Checks that jpeg_find_exif returns exactly the TIFF block of the first EXIF APP1 segment. Small
 * JPEGs are assembled from the builder's parts, searched in memory, and the returned block is
 * turned into an offset and a length that a table can state as plain numbers. The last test writes
 * files to disk and searches them through a byte_reader, with the in-memory answer as the
 * reference.
 */
#include "file_io.h"
#include "jpeg_scan.h"
#include "support/builder.h"

#include <gtest/gtest.h>

using namespace build;

namespace {

// Ten bytes: a big-endian header, the number 42, the offset 8 of the first directory, and a
// directory with zero entries.
const bytes TIFF = text("MM") + bytes{0, 42, 0, 0, 0, 8, 0, 0};
const bytes OTHER_APP1 = segment(0xE1, text("http://ns.adobe.com/xap/1.0/") + bytes{0, '<', '>'});

struct found {
    std::uint64_t offset; // of the TIFF block in the file
    std::uint64_t length;
    bool operator==(const found &) const = default;
};

std::optional<found> find(const bytes &file)
{
    const auto block = velmora::jpeg_find_exif(file);
    if (!block)
        return std::nullopt;
    // The subtraction gives a file offset only because the block points into `file` itself; a
    // block in other memory would make it meaningless.
    return found{static_cast<std::uint64_t>(block->data() - file.data()), block->size()};
}

struct scan_case {
    const char *name;
    bytes file;
    std::optional<found> expected;
};

} // namespace

TEST(JpegFindExif, WalksSegmentsToTheFirstExifApp1)
{
    const bytes exif = exif_app1(TIFF);
    const bytes with_app0 = jpeg({app0_jfif(), exif, scan()});
    const std::uint64_t after_app0 = 2 + app0_jfif().size() + 10;
    // Eight bytes of TIFF against the ten of the first, so a search that took the later segment
    // would differ in length as well as in offset.
    const bytes second_exif = exif_app1(text("II") + bytes{42, 0, 8, 0, 0, 0});

    // An EXIF block starts 10 bytes into its segment: marker 2, length 2, identifier 6. With SOI
    // in front that is 12, and four two-byte markers before it make 20. In
    // fill_byte_swallowing_the_marker the pair FF FF takes the next bytes E1 00 as its length,
    // 57600, which runs past the end, so nothing is found.
    const std::vector<scan_case> cases = {
        {"soi_alone", SOI, std::nullopt},
        {"five_bytes", SOI + bytes{0xFF, 0xE1, 0x00}, std::nullopt},
        {"app0_then_exif", with_app0, found{after_app0, TIFF.size()}},
        {"exif_first", jpeg({exif}), found{12, TIFF.size()}},
        {"two_exif_segments", jpeg({exif, second_exif}), found{12, TIFF.size()}},
        {"xmp_app1_skipped", jpeg({OTHER_APP1, exif}), found{2 + OTHER_APP1.size() + 10, TIFF.size()}},
        {"identifier_with_nonzero_last_byte", jpeg({segment(0xE1, text("Exif") + bytes{0, 1} + TIFF)}),
         std::nullopt},
        {"length_eight_gives_empty_block", jpeg({exif_app1({}), scan()}), found{12, 0}},
        {"short_length_is_an_ordinary_segment",
         jpeg({segment_with_length(0xE1, 7, text("Exif") + bytes{0}), exif}), found{2 + 9 + 10, TIFF.size()}},
        {"after_sos", jpeg({scan(), exif}), std::nullopt},
        {"after_eoi", jpeg({EOI, exif}), std::nullopt},
        {"non_ff_between_segments", jpeg({app0_jfif(), {0x00}, exif}), std::nullopt},
        {"standalone_markers_stepped_over",
         jpeg({marker(0xD0), marker(0xD7), marker(0x00), marker(0x01), exif}), found{20, TIFF.size()}},
        // FF FF is a marker with code FF; the next two bytes are its length.
        {"fill_bytes_are_a_segment", jpeg({bytes{0xFF, 0xFF, 0x00, 0x02}, exif}), found{16, TIFF.size()}},
        {"fill_byte_swallowing_the_marker", jpeg({bytes{0xFF}, exif}), std::nullopt},
        {"second_soi_has_a_length", jpeg({bytes{0xFF, 0xD8, 0x00, 0x04, 0xAA, 0xBB}, exif}),
         found{18, TIFF.size()}},
        {"length_field_zero", jpeg({segment_with_length(0xE0, 0, {}), exif}), std::nullopt},
        {"length_field_one", jpeg({segment_with_length(0xE0, 1, {}), exif}), std::nullopt},
        {"skipped_segment_runs_past_end", jpeg({segment_with_length(0xE0, 0x4000, {1, 2})}), std::nullopt},
        {"identifier_beyond_the_end", SOI + bytes{0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0},
         std::nullopt},
        {"standalone_marker_needs_four_bytes", SOI + marker(0xD0), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(c.file), c.expected) << c.name << ": " << hex(c.file);
}

TEST(JpegFindExif, CutsATruncatedSegmentToTheBytesPresent)
{
    const bytes whole = jpeg({exif_app1(TIFF + bytes(100, 0x55))});
    // The block holds 110 bytes, so a cut of 107 leaves 3; the declared length stays the same and
    // only the end of the file moves.
    for (std::size_t cut : {1u, 50u, 107u}) {
        const bytes truncated(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(find(truncated), (found{12, TIFF.size() + 100 - cut})) << "cut " << cut;
    }
    // Ending right after the identifier leaves an empty block.
    const bytes at_identifier(whole.begin(), whole.begin() + 12);
    EXPECT_EQ(find(at_identifier), (found{12, 0}));
}

TEST(JpegFindExif, ReportsTheLargestBlock)
{
    // 65527 is the 16-bit maximum 65535 less the 2 bytes of the length field and the 6 of the
    // identifier.
    const bytes file = jpeg({exif_app1(bytes(65527, 0)), scan()});
    EXPECT_EQ(find(file), (found{12, 65527}));
}

// Through a file the search reads its markers out of the bytes in memory and
// reads again where they end: wherever that falls in a marker, an XMP APP1
// or the EXIF segment, it finds what a search in memory finds.
TEST(JpegFindExif, FindsThroughAFileWhatItFindsInMemory)
{
    temp_dir dir;
    const bytes xmp = OTHER_APP1;
    const bytes exif = exif_app1(TIFF);
    // The segment after the filler starts `shift` bytes before the end of the first read. The EXIF
    // segment takes 20 bytes, so without XMP the boundary passes over each of them, and from 20 on
    // the segment lies wholly inside.
    for (std::uint64_t shift = 0; shift < 24; ++shift) {
        // The first read takes READ_AHEAD bytes from offset 2; filler COM
        // segments bring the XMP segment, then the EXIF one, across its end.
        const std::uint64_t filler = velmora::READ_AHEAD - shift;
        bytes parts = SOI;
        std::uint64_t left = filler;
        for (std::uint64_t i = 0; left > 0; ++i) {
            // Sizes run 4, 41, 78 and so on, to vary where the markers fall. A rest of 1 to 3
            // bytes could not hold a segment's header, so the last segment absorbs it.
            std::uint64_t size = 4 + i * 37 % 3000;
            if (size > left || left - size < 4)
                size = left; // the last takes the rest
            parts += segment(0xFE, bytes(size - 4, 'c'));
            left -= size;
        }
        for (const bool with_xmp : {false, true}) {
            const bytes file = parts + (with_xmp ? xmp : bytes{}) + exif + scan();
            const auto in_memory = velmora::jpeg_find_exif(file);
            ASSERT_TRUE(in_memory) << "shift " << shift;
            const std::string path = dir.write("f" + std::to_string(shift) + (with_xmp ? "x" : ""), file);
            auto reader = velmora::byte_reader::open(path.c_str());
            ASSERT_TRUE(reader);
            const velmora::exif_search found = velmora::jpeg_find_exif(*reader);
            ASSERT_EQ(found.outcome == velmora::exif_search_outcome::found, in_memory.has_value())
                << "shift " << shift << (with_xmp ? " with XMP" : "");
            if (in_memory) {
                EXPECT_EQ(bytes(found.tiff.begin(), found.tiff.end()),
                          bytes(in_memory->begin(), in_memory->end()))
                    << "shift " << shift << (with_xmp ? " with XMP" : "");
            }
        }
    }
}
