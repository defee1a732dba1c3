/*
 * Classifies the chunk at one position from its header alone, checking its declared size against
 * the file's end.
 */
#include "png_chunks.h"

#include <algorithm>

namespace velmora {

png_chunk png_read_chunk(const file_window &window, std::uint64_t pos)
{
    // Tested before the window, so need_more is returned only when the file still has the header.
    if (!fits(window.file_size, pos, PNG_CHUNK_OVERHEAD))
        return {png_piece::file_end, pos};
    if (!window.holds(pos, PNG_CHUNK_HEADER_SIZE))
        return {png_piece::need_more, pos, PNG_CHUNK_HEADER_SIZE};
    const byte_span header = window.at(pos, PNG_CHUNK_HEADER_SIZE);
    // The sum is 64-bit: length 0xFFFFFFFF gives 4294967307, not a wrapped 11.
    png_chunk chunk{png_piece::chunk, pos, PNG_CHUNK_OVERHEAD + std::uint64_t{read_be32(header, 0)}};
    std::copy_n(header.begin() + 4, PNG_CHUNK_TYPE_SIZE, chunk.type);
    if (!fits(window.file_size, pos, chunk.size))
        chunk.piece = png_piece::cut_short;
    return chunk;
}

} // namespace velmora
