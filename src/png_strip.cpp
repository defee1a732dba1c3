#include "png_strip.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

constexpr std::uint64_t PNG_CHUNK_OVERHEAD = 12; // length, type and CRC
constexpr std::uint64_t PNG_CHUNK_TYPE_OFFSET = 4;
constexpr std::uint64_t PNG_CHUNK_TYPE_SIZE = 4;
constexpr const char *PNG_DROPPED_CHUNKS[] = {"eXIf", "tEXt", "iTXt", "zTXt"};

bool png_chunk_is_dropped(byte_span type)
{
    return std::any_of(std::begin(PNG_DROPPED_CHUNKS), std::end(PNG_DROPPED_CHUNKS), [&](const char *name) {
        return std::memcmp(type.data(), name, PNG_CHUNK_TYPE_SIZE) == 0;
    });
}

} // namespace

bool walk_png(byte_reader &file, pass_output &out)
{
    const std::uint64_t size = file.size();
    if (!out.keep(0, sizeof PNG_SIGNATURE))
        return false;
    std::uint64_t pos = sizeof PNG_SIGNATURE;
    // A cut-off chunk and the bytes after the last whole chunk are dropped.
    while (fits(size, pos, PNG_CHUNK_OVERHEAD)) {
        const auto head = out.read(pos, PNG_CHUNK_TYPE_OFFSET + PNG_CHUNK_TYPE_SIZE);
        if (!head)
            return false;
        const std::uint64_t chunk_size = PNG_CHUNK_OVERHEAD + read_be32(*head, 0);
        if (!fits(size, pos, chunk_size))
            break;
        if (!png_chunk_is_dropped(head->subspan(PNG_CHUNK_TYPE_OFFSET, PNG_CHUNK_TYPE_SIZE)) &&
            !out.keep(pos, chunk_size))
            return false;
        pos += chunk_size;
    }
    return true;
}

} // namespace velmora
