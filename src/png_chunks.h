// Reading PNG chunks one at a time, out of the bytes a caller holds of the
// file, which may be the whole file or a window of it.
#pragma once

#include "bytes.h"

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

struct png_chunk {
    png_piece piece;
    std::uint64_t pos = 0;  // of the length field, in the file
    std::uint64_t size = 0; // 12 + the length field, for a chunk or a cut one
    char type[PNG_CHUNK_TYPE_SIZE] = {};

    std::string_view type_name() const { return {type, PNG_CHUNK_TYPE_SIZE}; }
    std::uint64_t data_pos() const { return pos + PNG_CHUNK_HEADER_SIZE; }
    std::uint64_t data_size() const { return size - PNG_CHUNK_OVERHEAD; }
};

// The chunk at `pos` of the file. Reads only its length and type.
png_chunk png_read_chunk(const file_window &window, std::uint64_t pos);

} // namespace velmora
