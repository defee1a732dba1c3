// Reading PNG chunks one at a time, out of the bytes a caller holds of the
// file, which may be the whole file or a window of it.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora {

inline constexpr std::uint64_t PNG_CHUNK_OVERHEAD = 12;   // length, type and CRC
inline constexpr std::uint64_t PNG_CHUNK_HEADER_SIZE = 8; // length and type
inline constexpr std::uint64_t PNG_CHUNK_TYPE_SIZE = 4;

enum class png_piece {
    chunk,     // a chunk that lies wholly within the file
    cut_short, // a chunk that declares more bytes than the file has left
    file_end,  // fewer bytes are left than a chunk takes at least
    need_more, // the file goes on but the bytes held end before the header
};

// A chunk type's four letters as one number, as png_chunk holds them.
constexpr std::uint32_t png_type_code(std::string_view name)
{
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < PNG_CHUNK_TYPE_SIZE && i < name.size(); ++i)
        code = code << 8 | static_cast<std::uint8_t>(name[i]);
    return code;
}

struct png_chunk {
    png_piece piece;
    std::uint64_t pos = 0;  // of the length field, in the file
    std::uint64_t size = 0; // 12 + the length field, for a chunk or a cut one
    std::uint32_t type = 0; // its four letters as a big-endian number

    std::uint64_t data_pos() const { return pos + PNG_CHUNK_HEADER_SIZE; }
    std::uint64_t data_size() const { return size - PNG_CHUNK_OVERHEAD; }
};

// The chunk at `pos` of the file. Reads only its length and type.
inline png_chunk png_read_chunk(const file_window &window, std::uint64_t pos)
{
    if (!fits(window.file_size, pos, PNG_CHUNK_OVERHEAD))
        return {png_piece::file_end, pos};
    if (!window.holds(pos, PNG_CHUNK_HEADER_SIZE))
        return {png_piece::need_more, pos, PNG_CHUNK_HEADER_SIZE};
    const byte_span header = window.at(pos, PNG_CHUNK_HEADER_SIZE);
    png_chunk chunk{png_piece::chunk, pos, PNG_CHUNK_OVERHEAD + std::uint64_t{read_be32(header, 0)},
                    read_be32(header, PNG_CHUNK_HEADER_SIZE - PNG_CHUNK_TYPE_SIZE)};
    if (!fits(window.file_size, pos, chunk.size))
        chunk.piece = png_piece::cut_short;
    return chunk;
}

} // namespace velmora
