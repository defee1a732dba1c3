/*
 * Runs exif_strip over PNG files built chunk by chunk and compares each copy byte for byte with
 * one joined from the chunks that should survive. Every case goes through png_copy, which strips
 * the source under all three modes and requires the copies to agree, so a case needs one expected
 * value. The tests cover which chunk types are dropped, where the walk over the chunks ends, and
 * long runs of alternating kept and dropped chunks.
 */
#include "support/builder.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace build;

namespace {

const bytes IHDR = png_chunk("IHDR", be32(1) + be32(1) + bytes{8, 0, 0, 0, 0});
const bytes IDAT = png_chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
const bytes IEND = png_chunk("IEND", {});

// The length is written as given and no CRC is added: rest stands for all that follows the type.
// Length 8 with twelve bytes of rest is therefore a whole chunk, 8 of data and 4 of CRC, while
// length 9 is one byte short.
bytes chunk_with_length(std::uint32_t length, std::string_view type, const bytes &rest)
{
    return be32(length) + text(type) + rest;
}

// The copy that exif_strip writes for `source`, the same under every mode.
bytes png_copy(const bytes &source, const std::string &name)
{
    temp_dir dir;
    const std::string input = dir.write("in.png", source);
    bytes first;
    // EXIF_STRIP_ALL has to come first, because it fills the copy that the other two modes are
    // compared with.
    for (int mode : {EXIF_STRIP_ALL, EXIF_STRIP_GPS, EXIF_STRIP_GPS_AND_DEVICE}) {
        const std::string output = dir.file("out" + std::to_string(mode) + ".png");
        // A fatal ASSERT cannot be used in a function that returns a value. If the call leaves no
        // output, read_all throws and ends the test.
        EXPECT_EQ(exif_strip(input.c_str(), output.c_str(), mode), 0) << name << ", mode " << mode;
        const bytes copy = read_all(output);
        if (mode == EXIF_STRIP_ALL)
            first = copy;
        else
            EXPECT_EQ(copy, first) << name << ": mode " << mode << " differs from mode 0";
    }
    return first;
}

struct png_case {
    std::string name;
    bytes source;
    bytes expected;
};

} // namespace

TEST(StripPng, DropsExactlyTheMetadataChunksWhereverTheyStand)
{
    const bytes text_chunk = png_chunk("tEXt", text("Comment") + bytes{0} + text("hi"));
    const bytes ztxt = png_chunk("zTXt", text("Author") + bytes{0, 0, 0x78, 0x9C});
    const bytes itxt = png_chunk("iTXt", text("XML:com.adobe.xmp") + bytes{0, 0, 0, 0, 0});
    // The block is a bare TIFF header whose IFD0 offset, 8, is its own end. The chunk is expected
    // to go all the same, so the type decides and not the content.
    const bytes exif = png_chunk("eXIf", text("MM") + bytes{0, 42, 0, 0, 0, 8});
    const bytes ancillary = png_chunk("tIME", {0x07, 0xE8, 1, 2, 3, 4, 5}) +
                            png_chunk("pHYs", be32(2835) + be32(2835) + bytes{1}) +
                            png_chunk("iCCP", text("icc") + bytes{0, 0, 0x78}) +
                            png_chunk("gAMA", be32(45455));
    bytes wrong_crc = png_chunk("sRGB", {0});
    // The expected copy holds this chunk with its damaged CRC, so stripping must neither reject
    // nor recompute checksums.
    wrong_crc.back() ^= 0xFF;
    const bytes other_case = png_chunk("TEXt", {1}) + png_chunk("text", {2}) + png_chunk("ztxt", {3}) +
                             png_chunk("ITXt", {4}) + png_chunk("exif", {5}) + png_chunk("eXIF", {6});
    const bytes empty_kept = png_chunk("prIv", {});

    const std::vector<png_case> cases = {
        {"every other chunk is copied", png({IHDR, ancillary, wrong_crc, IDAT, IEND}),
         png({IHDR, ancillary, wrong_crc, IDAT, IEND})},
        {"metadata before, between and after the image data",
         png({exif, IHDR, text_chunk, IDAT, ztxt, IDAT, itxt, IEND}), png({IHDR, IDAT, IDAT, IEND})},
        {"whole chunks after IEND", png({IHDR, IDAT, IEND, text_chunk, empty_kept, exif}),
         png({IHDR, IDAT, IEND, empty_kept})},
        {"types that differ only in letter case are copied", png({IHDR, other_case, IEND}),
         png({IHDR, other_case, IEND})},
        {"empty chunks", png({IHDR, empty_kept, png_chunk("tEXt", {}), png_chunk("eXIf", {}), IEND}),
         png({IHDR, empty_kept, IEND})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(png_copy(c.source, c.name), c.expected) << c.name;
}

TEST(StripPng, EndsTheWalkAtTheFirstChunkThatIsNotWhole)
{
    const bytes whole = png({IHDR, IDAT});
    const bytes cut_idat(IDAT.begin(), IDAT.end() - 1);
    // Each source gives result 0, and the copy stops before the first incomplete chunk, losing
    // whatever follows. In "metadata chunk cut off" the tEXt chunk needs 12 + 40 = 52 bytes but
    // only 30 remain, the IEND among them, so just the leading chunks are left.
    const std::vector<png_case> cases = {
        {"signature alone", png_signature(), png_signature()},
        {"signature and one byte", png_signature() + bytes{0}, png_signature()},
        {"signature and eleven bytes", png_signature() + bytes(11, 0), png_signature()},
        {"three trailing bytes", whole + IEND + bytes{0, 0, 0}, whole + IEND},
        {"eleven trailing bytes", whole + IEND + bytes(11, 0xAA), whole + IEND},
        {"cut-off chunk", png({IHDR, cut_idat}), png({IHDR})},
        {"cut-off chunk of a dropped type", png({IHDR, bytes(IEND.begin(), IEND.end() - 1)}), png({IHDR})},
        {"metadata chunk cut off", whole + chunk_with_length(40, "tEXt", bytes(10, 'a')) + IEND, whole},
        // 12 + FF FF FF F4 is 2^32: a 32-bit sum would make it 0 and stall.
        {"length FF FF FF F4", whole + chunk_with_length(0xFFFFFFF4, "IDAT", bytes(20, 0)) + IEND, whole},
        {"length FF FF FF FF", whole + chunk_with_length(0xFFFFFFFF, "tEXt", bytes(20, 0)) + IEND, whole},
        {"length 2^31", whole + chunk_with_length(0x80000000, "IDAT", bytes(20, 0)) + IEND, whole},
        {"length one byte past the end", whole + chunk_with_length(9, "abCd", bytes(12, 0)), whole},
        {"length reaching the end exactly", whole + chunk_with_length(8, "abCd", bytes(12, 0)),
         whole + chunk_with_length(8, "abCd", bytes(12, 0))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(png_copy(c.source, c.name), c.expected) << c.name << ": " << hex(c.source);
}

// Kept chunks between dropped ones: far more pieces than one write takes
// straight from memory, in a small file and in one larger than a window.
TEST(StripPng, KeepsEveryChunkBetweenManyDroppedOnes)
{
    // A pair takes 19 + 15 = 34 bytes, so the sources range from about a hundred bytes to some
    // 136,000.
    for (const std::size_t pairs : {std::size_t{3}, std::size_t{500}, std::size_t{4000}}) {
        bytes source = png_signature() + IHDR;
        bytes expected = source;
        for (std::size_t i = 0; i < pairs; ++i) {
            // The last data byte follows i and wraps after 255, so neighbouring kept chunks differ
            // and a lost or swapped one shows.
            const bytes kept = png_chunk("tIME", {0x07, 0xE8, 1, 2, 3, 4, static_cast<std::uint8_t>(i)});
            source += kept + png_chunk("tEXt", text("k") + bytes{0} + text("v"));
            expected += kept;
        }
        source += IDAT + IEND;
        expected += IDAT + IEND;
        const bytes copy = png_copy(source, std::to_string(pairs) + " pairs");
        // EXPECT_TRUE keeps a failure from printing both long byte strings; difference shows only
        // the place where they part.
        EXPECT_TRUE(copy == expected) << pairs << " pairs: " << difference(copy, expected);
    }
}
