#include "png_chunks.h"
#include "support/builder.h"

#include <gtest/gtest.h>

#include <string>

using namespace build;
using velmora::png_piece;

namespace {

std::string shown(const velmora::png_chunk &c)
{
    const char *piece = c.piece == png_piece::chunk       ? "chunk"
                        : c.piece == png_piece::cut_short ? "cut_short"
                        : c.piece == png_piece::file_end  ? "file_end"
                                                          : "need_more";
    std::string out = std::string(piece) + " at " + std::to_string(c.pos) + " size " + std::to_string(c.size);
    if (c.piece == png_piece::chunk || c.piece == png_piece::cut_short) {
        out += ' ';
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>(c.type >> shift);
    }
    return out;
}

struct chunk_case {
    const char *name;
    std::uint64_t origin; // of the window; it runs to the end of the file
    std::uint64_t pos;
    std::string expected;
};

// What lies at a position, out of the whole file or a window of it: a chunk
// that declares more than the file holds is cut short, not a chunk, and a
// window asks for more only while the file goes on.
TEST(PngReadChunk, NamesWhatLiesAtAPosition)
{
    // Signature, IHDR-like chunk of 3 bytes at 8 (ends at 23), eXIf of 0 bytes
    // at 23 (ends at 35), then a chunk at 35 declaring 2^32-1 bytes, 12 bytes in
    // all.
    const bytes file = png_signature() + png_chunk("IHDR", {1, 2, 3}) + png_chunk("eXIf", {}) +
                       bytes{0xFF, 0xFF, 0xFF, 0xFF} + text("tEXt") + bytes{0, 0, 0, 0};
    const std::vector<chunk_case> cases = {
        {"first_chunk", 0, 8, "chunk at 8 size 15 IHDR"},
        {"empty_chunk", 0, 23, "chunk at 23 size 12 eXIf"},
        {"largest_length_is_cut_short", 0, 35, "cut_short at 35 size 4294967307 tEXt"},
        {"fewer_than_twelve_left", 0, 36, "file_end at 36 size 0"},
        {"at_the_end", 0, 47, "file_end at 47 size 0"},
        {"window_from_the_chunk", 23, 23, "chunk at 23 size 12 eXIf"},
        {"window_after_the_position", 24, 23, "need_more at 23 size 8"},
        {"window_past_the_end_of_the_header", 30, 23, "need_more at 23 size 8"},
    };
    for (const chunk_case &c : cases) {
        const velmora::file_window window{velmora::byte_span(file).subspan(c.origin), c.origin, file.size()};
        EXPECT_EQ(shown(velmora::png_read_chunk(window, c.pos)), c.expected) << c.name;
    }
}

TEST(PngReadChunk, GivesTheDataOfAChunk)
{
    const bytes file = png_signature() + png_chunk("zTXt", text("abc"));
    const velmora::png_chunk chunk = velmora::png_read_chunk(velmora::whole_file(file), 8);
    ASSERT_EQ(chunk.piece, png_piece::chunk);
    EXPECT_EQ(chunk.type, velmora::png_type_code("zTXt"));
    EXPECT_EQ(bytes(file.begin() + static_cast<std::ptrdiff_t>(chunk.data_pos()),
                    file.begin() + static_cast<std::ptrdiff_t>(chunk.data_pos() + chunk.data_size())),
              text("abc"));
}

} // namespace
