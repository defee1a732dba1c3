/*
 * Walks a PNG's chunks in file order and hands the output the byte ranges to keep, so kept chunks
 * pass through with their bytes unaltered.
 */
#include "png_strip.h"

#include "png_chunks.h"

#include <algorithm>
#include <iterator>

namespace velmora {

namespace {

constexpr std::uint32_t PNG_DROPPED_CHUNKS[] = {png_type_code("eXIf"), png_type_code("tEXt"),
                                                png_type_code("iTXt"), png_type_code("zTXt")};

bool png_chunk_is_dropped(const png_chunk &chunk)
{
    return std::find(std::begin(PNG_DROPPED_CHUNKS), std::end(PNG_DROPPED_CHUNKS), chunk.type) !=
           std::end(PNG_DROPPED_CHUNKS);
}

} // namespace

bool walk_png(byte_reader &file, pass_output &out)
{
    const std::uint64_t size = file.size();
    if (!out.keep(0, sizeof PNG_SIGNATURE))
        return false;
    // A cut-off chunk and the bytes after the last whole chunk are dropped.
    for (std::uint64_t pos = sizeof PNG_SIGNATURE; fits(size, pos, PNG_CHUNK_OVERHEAD);) {
        const auto header = out.read(pos, PNG_CHUNK_HEADER_SIZE);
        if (!header)
            return false;
        const png_chunk chunk = png_read_chunk({*header, pos, size}, pos);
        // Ends the walk as a success: what was kept before this point stands.
        if (chunk.piece != png_piece::chunk)
            break;
        if (!png_chunk_is_dropped(chunk) && !out.keep(pos, chunk.size))
            return false;
        // The size spans the whole chunk, header and CRC included: an IHDR at 8 takes 25 bytes, so
        // the next header is read at 33.
        pos += chunk.size;
    }
    return true;
}

} // namespace velmora
