/*
 * Tests the reading of one JPEG marker at a given position, and the two helpers that turn a marker
 * into bytes or into the range of its TIFF block. The reader sees the file through a window that
 * knows its own offset and the size of the whole file, which lets it tell a file that ends from a
 * window that ends. Results are compared as one line of text, so a mismatch shows all the fields
 * at once. The walking test drives the reader as a caller would: advance by the size of a piece,
 * and on need_more move the window and ask again.
 */
#include "jpeg_segments.h"
#include "support/builder.h"

#include <gtest/gtest.h>

#include <string>

using namespace build;
using velmora::jpeg_fill_rule;
using velmora::jpeg_piece;

namespace {

const char *piece_name(jpeg_piece p)
{
    // There is no default, so a compiler that warns about unhandled enumerators points here when a
    // piece is added. The "?" below is left for a value outside the ones listed.
    switch (p) {
    case jpeg_piece::segment:
        return "segment";
    case jpeg_piece::standalone:
        return "standalone";
    case jpeg_piece::fill:
        return "fill";
    case jpeg_piece::scan:
        return "scan";
    case jpeg_piece::end:
        return "end";
    case jpeg_piece::not_marker:
        return "not_marker";
    case jpeg_piece::bad_length:
        return "bad_length";
    case jpeg_piece::cut_short:
        return "cut_short";
    case jpeg_piece::file_end:
        return "file_end";
    case jpeg_piece::need_more:
        return "need_more";
    }
    return "?";
}

std::string shown(const velmora::jpeg_marker &m)
{
    // The code is printed in decimal, so 0xE0 reads as 224 and 0xDA as 218 in the expected
    // strings. " whole" appears only when the flag is set.
    return std::string(piece_name(m.piece)) + " code " + std::to_string(m.code) + " at " +
           std::to_string(m.pos) + " size " + std::to_string(m.size) + (m.whole ? " whole" : "");
}

struct marker_case {
    const char *name;
    bytes file;
    std::uint64_t pos;
    std::string expected;
    // Last and with a default, so that only the cases that skip fill bytes have to name a rule.
    jpeg_fill_rule fill = jpeg_fill_rule::as_segment;
};

// The pieces of every marker kind, read out of the whole file.
TEST(JpegReadMarker, NamesWhatLiesAtAPosition)
{
    const bytes app0 = app0_jfif();
    // A segment's size is its length field plus the 2 marker bytes: 00 10 gives 18, and FF FF
    // gives 65537, which no longer fits 16 bits. The scan's size runs to the end of the file, not
    // to the end of its header. For cut_short and file_end the size is the number of bytes left,
    // and a position past the end counts as 0 left.
    const std::vector<marker_case> cases = {
        {"segment", SOI + app0, 2, "segment code 224 at 2 size " + std::to_string(app0.size()) + " whole"},
        {"segment_of_length_two", SOI + bytes{0xFF, 0xFE, 0x00, 0x02}, 2,
         "segment code 254 at 2 size 4 whole"},
        {"segment_past_the_end", SOI + bytes{0xFF, 0xE1, 0x00, 0x10, 1, 2}, 2,
         "segment code 225 at 2 size 18"},
        {"restart", SOI + bytes{0xFF, 0xD3}, 2, "standalone code 211 at 2 size 2"},
        {"tem", SOI + bytes{0xFF, 0x01, 0xFF}, 2, "standalone code 1 at 2 size 2"},
        {"zero_code", SOI + bytes{0xFF, 0x00}, 2, "standalone code 0 at 2 size 2"},
        {"eoi", SOI + EOI + bytes{1, 2, 3}, 2, "end code 217 at 2 size 2"},
        {"sos_is_the_rest", SOI + bytes{0xFF, 0xDA, 0x00, 0x02, 9, 9, 9}, 2, "scan code 218 at 2 size 7"},
        {"not_a_marker", SOI + bytes{0x00, 0xFF, 0xE0, 0x00, 0x02}, 2, "not_marker code 0 at 2 size 0"},
        {"length_one", SOI + bytes{0xFF, 0xE0, 0x00, 0x01}, 2, "bad_length code 224 at 2 size 4"},
        {"length_zero", SOI + bytes{0xFF, 0xE0, 0x00, 0x00, 0, 0}, 2, "bad_length code 224 at 2 size 4"},
        {"cut_in_the_length", SOI + bytes{0xFF, 0xE0, 0x00}, 2, "cut_short code 224 at 2 size 3"},
        {"cut_after_the_code", SOI + bytes{0xFF, 0xE0}, 2, "cut_short code 224 at 2 size 2"},
        {"one_byte_left", SOI + bytes{0xFF}, 2, "file_end code 0 at 2 size 1"},
        {"at_the_end", SOI, 2, "file_end code 0 at 2 size 0"},
        {"past_the_end", SOI, 9, "file_end code 0 at 9 size 0"},
        {"fill_read_as_a_segment", SOI + bytes{0xFF, 0xFF, 0x00, 0x02}, 2,
         "segment code 255 at 2 size 4 whole"},
        {"fill_skipped", SOI + bytes{0xFF, 0xFF, 0xE0, 0x00, 0x02}, 2, "fill code 255 at 2 size 1",
         jpeg_fill_rule::skip},
        {"marker_after_fill", SOI + bytes{0xFF, 0xFF, 0xE0, 0x00, 0x02}, 3,
         "segment code 224 at 3 size 4 whole", jpeg_fill_rule::skip},
        {"largest_length", SOI + bytes{0xFF, 0xE2, 0xFF, 0xFF}, 2, "segment code 226 at 2 size 65537"},
    };
    for (const marker_case &c : cases)
        EXPECT_EQ(shown(velmora::jpeg_read_marker(velmora::whole_file(c.file), c.pos, c.fill)), c.expected)
            << c.name;
}

struct window_case {
    const char *name;
    // The window covers `held` bytes of the file from offset `origin`; `pos` is an offset in the
    // file, not in the window.
    std::uint64_t origin;
    std::uint64_t held;
    std::uint64_t pos;
    std::string expected;
};

// A window says "need more" only where the file goes on past it, and never
// reads a byte it was not given.
TEST(JpegReadMarker, AskForMoreOnlyWhenTheFileGoesOnPastTheWindow)
{
    // SOI, APP0 (FF E0 00 04 AA BB) at 2, RST0 at 8, then three bytes of a cut
    // APP1 at 10.
    const bytes file = SOI + bytes{0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xD0, 0xFF, 0xE1, 0x00};
    // The file has 13 bytes. For need_more the size is the number of bytes wanted from the
    // position on: 2 to learn the code, 4 to learn the length too. header_held is "whole" with
    // only 4 of its 6 bytes in the window, because the flag speaks of the file. In the last two
    // cases the file itself ends, so more bytes could not help, even with an empty window.
    const std::vector<window_case> cases = {
        {"header_held", 2, 4, 2, "segment code 224 at 2 size 6 whole"},
        {"code_held_not_length", 2, 2, 2, "need_more code 224 at 2 size 4"},
        {"nothing_held", 2, 0, 2, "need_more code 0 at 2 size 2"},
        {"position_before_the_window", 3, 8, 2, "need_more code 0 at 2 size 2"},
        {"standalone_in_two_bytes", 8, 2, 8, "standalone code 208 at 8 size 2"},
        {"cut_file_is_not_need_more", 10, 3, 10, "cut_short code 225 at 10 size 3"},
        {"cut_file_with_nothing_held", 12, 0, 12, "file_end code 0 at 12 size 1"},
    };
    for (const window_case &c : cases) {
        const velmora::file_window window{velmora::byte_span(file).subspan(c.origin, c.held), c.origin,
                                          file.size()};
        EXPECT_EQ(shown(velmora::jpeg_read_marker(window, c.pos)), c.expected) << c.name;
    }
}

// Walking a file in windows of any size, asking for more from where the
// walk stands, meets the same pieces as walking it whole.
TEST(JpegReadMarker, AWalkInWindowsMeetsThePiecesOfAWholeWalk)
{
    const bytes file =
        jpeg({app0_jfif(), marker(0xD1), exif_app1(text("MM") + bytes{0, 42, 0, 0, 0, 8, 0, 0}),
              segment(0xFE, text("comment")), scan()});
    const auto walk = [&](std::uint64_t window_size) {
        std::string out;
        std::uint64_t pos = 2;
        std::uint64_t origin = 0;
        std::uint64_t held = std::min<std::uint64_t>(window_size, file.size());
        // The bound turns a walk that makes no progress into the text "no end" instead of a test
        // that hangs.
        for (int guard = 0; guard < 10000; ++guard) {
            const velmora::file_window window{velmora::byte_span(file).subspan(origin, held), origin,
                                              file.size()};
            velmora::jpeg_marker m = velmora::jpeg_read_marker(window, pos);
            if (m.piece == jpeg_piece::need_more) {
                // The next window starts where the walk stands.
                origin = pos;
                // A window shorter than the request has to grow to it: with windows of 1 byte,
                // holding 1 byte again would bring the same need_more for ever. The other limit
                // keeps the subspan inside the file.
                held =
                    std::min<std::uint64_t>(std::max<std::uint64_t>(window_size, m.size), file.size() - pos);
                continue;
            }
            out += shown(m) + "; ";
            // Only a segment or a standalone marker is followed by another piece to read; whatever
            // else turns up ends the walk and is the last entry of the text.
            if (m.piece != jpeg_piece::segment && m.piece != jpeg_piece::standalone)
                return out;
            pos += m.size;
        }
        return out + "no end";
    };
    const std::string whole = walk(file.size());
    // Makes sure that the reference walk got as far as the scan. Otherwise two walks that both
    // stopped early would compare equal and prove nothing.
    EXPECT_NE(whole.find("scan code 218"), std::string::npos) << whole;
    for (std::uint64_t size = 1; size < file.size(); ++size)
        EXPECT_EQ(walk(size), whole) << "windows of " << size << " bytes";
}

// The bytes of a piece come back only when the window holds every one.
TEST(JpegMarkerBytes, GivesAPieceOnlyWhenTheWindowHoldsItWhole)
{
    // APP0 takes the 6 bytes at 2. The APP1 at 8 declares 9, so 11 bytes in all, of which the file
    // has 5.
    const bytes file = SOI + bytes{0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xE1, 0x00, 0x09, 1};
    const auto whole = velmora::whole_file(file);
    const auto app0 = velmora::jpeg_read_marker(whole, 2);
    ASSERT_TRUE(velmora::jpeg_marker_bytes(whole, app0));
    EXPECT_EQ(bytes(velmora::jpeg_marker_bytes(whole, app0)->begin(),
                    velmora::jpeg_marker_bytes(whole, app0)->end()),
              (bytes{0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB}));
    // Holds 5 of the segment's 6 bytes, so the last one is missing.
    const velmora::file_window short_window{velmora::byte_span(file).subspan(2, 5), 2, file.size()};
    EXPECT_FALSE(velmora::jpeg_marker_bytes(short_window, app0));
    // Starts one byte into the segment: its end is held but its first FF is not.
    const velmora::file_window later_window{velmora::byte_span(file).subspan(3), 3, file.size()};
    EXPECT_FALSE(velmora::jpeg_marker_bytes(later_window, app0));
    // A segment that runs past the end of the file has no whole bytes.
    const auto cut = velmora::jpeg_read_marker(whole, 8);
    EXPECT_FALSE(cut.whole);
    EXPECT_FALSE(velmora::jpeg_marker_bytes(whole, cut));
}

// The TIFF block of an EXIF segment: what its length declares, cut where the
// file ends.
TEST(ExifTiffRange, IsTheDeclaredBlockCutAtTheEndOfTheFile)
{
    struct range_case {
        const char *name;
        // Built by hand in the order piece, code, pos, size, whole, so that positions and sizes
        // can be tried for which there is no file.
        velmora::jpeg_marker marker;
        std::uint64_t file_size;
        std::uint64_t offset;
        std::uint64_t size;
    };
    // The block starts 10 bytes after the marker: position 2 and size 30 give offset 12 and 20
    // bytes, and a file of 20 bytes leaves 8 of them. When the file ends before the block, the
    // offset is pulled back to the file's size. In the last case the plain sum UINT64_MAX - 4 + 10
    // would wrap to 5, which looks like a place inside the file; the expected answer is an empty
    // range at 100.
    const std::vector<range_case> cases = {
        {"whole", {jpeg_piece::segment, 0xE1, 2, 30, true}, 100, 12, 20},
        {"empty_block", {jpeg_piece::segment, 0xE1, 2, 10, true}, 100, 12, 0},
        {"cut", {jpeg_piece::segment, 0xE1, 2, 30, false}, 20, 12, 8},
        {"cut_at_the_block", {jpeg_piece::segment, 0xE1, 2, 30, false}, 12, 12, 0},
        {"file_ends_before_the_block", {jpeg_piece::segment, 0xE1, 2, 30, false}, 9, 9, 0},
        {"near_the_largest_offset", {jpeg_piece::segment, 0xE1, UINT64_MAX - 4, 30, false}, 100, 100, 0},
    };
    for (const range_case &c : cases) {
        const velmora::file_range r = velmora::exif_tiff_range(c.marker, c.file_size);
        EXPECT_EQ(r.offset, c.offset) << c.name;
        EXPECT_EQ(r.size, c.size) << c.name;
    }
}

} // namespace
