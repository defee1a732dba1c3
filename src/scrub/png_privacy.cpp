#include "png_privacy.h"

#include "exif_facts.h"
#include "file_check.h"

#include "bytes.h"
#include "png_chunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace privacy {
namespace {

using velmora::byte_reader;
using velmora::byte_span;
using velmora::io_result;

constexpr std::uint64_t CHUNK_OVERHEAD = 12; // length, type and CRC
constexpr std::uint64_t CHUNK_HEAD = 8;      // length and type
constexpr std::uint64_t TYPE_AT = 4;
constexpr std::uint64_t TYPE_SIZE = 4;
// Ancillary chunks that change the picture a decoder draws. hIST, sPLT,
// oFFs, pCAL and sCAL only describe it, and go with the text and time.
constexpr std::string_view DRAWING_CHUNKS[] = {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "cICP",
                                               "mDCv", "cLLi", "pHYs", "bKGD", "acTL", "fcTL", "fdAT"};
constexpr std::string_view EXIF_CHUNK{"eXIf"};
constexpr std::string_view END_CHUNK{"IEND"};
// The identifier that orientation_only_exif puts before the TIFF block, which
// an eXIf chunk holds bare.
constexpr std::uint64_t EXIF_IDENTIFIER_SIZE = 6;
// Some writers put it before the block in an eXIf chunk too.
constexpr std::string_view EXIF_IDENTIFIER{"Exif\0\0", EXIF_IDENTIFIER_SIZE};
// Larger eXIf chunks are not read for their Orientation.
constexpr std::uint64_t LARGEST_READ_EXIF = 1 << 20;

std::string_view type_of(byte_span head)
{
    return {reinterpret_cast<const char *>(head.data() + TYPE_AT), TYPE_SIZE};
}

// A chunk whose type begins with a capital letter is critical: a decoder
// that does not know it cannot draw the picture.
bool draws_picture(std::string_view type)
{
    return (type[0] >= 'A' && type[0] <= 'Z') ||
           std::find(std::begin(DRAWING_CHUNKS), std::end(DRAWING_CHUNKS), type) != std::end(DRAWING_CHUNKS);
}

std::uint32_t crc32(byte_span bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void put_be32(std::span<std::uint8_t> out, std::uint64_t at, std::uint32_t v)
{
    for (std::uint64_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The data of the chunk at pos, `n` bytes, read a window at a time.
std::optional<std::vector<std::uint8_t>> chunk_data(byte_reader &file, std::uint64_t pos, std::uint64_t n)
{
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t at = 0; at < n;) {
        const std::uint64_t piece = std::min(n - at, velmora::READ_WINDOW_SIZE);
        const auto bytes = file.bytes(pos + CHUNK_HEAD + at, piece);
        if (!bytes)
            return std::nullopt;
        data.insert(data.end(), bytes->begin(), bytes->end());
        at += piece;
    }
    return data;
}

// An eXIf chunk that holds only `orientation`.
std::vector<std::uint8_t> orientation_chunk(std::uint16_t orientation)
{
    const std::vector<std::uint8_t> payload = orientation_only_exif(orientation);
    const byte_span tiff = byte_span(payload).subspan(EXIF_IDENTIFIER_SIZE);
    std::vector<std::uint8_t> chunk(CHUNK_OVERHEAD + tiff.size());
    put_be32(chunk, 0, static_cast<std::uint32_t>(tiff.size()));
    std::copy(EXIF_CHUNK.begin(), EXIF_CHUNK.end(), chunk.begin() + TYPE_AT);
    std::copy(tiff.begin(), tiff.end(), chunk.begin() + CHUNK_HEAD);
    put_be32(chunk, CHUNK_HEAD + tiff.size(),
             crc32(byte_span(chunk).subspan(TYPE_AT, TYPE_SIZE + tiff.size())));
    return chunk;
}

} // namespace

io_result png_copy_under_all(byte_reader &file, bool drop_orientation, velmora::output_file &out)
{
    const std::uint64_t size = file.size();
    if (const io_result signature = file.copy_to(out, 0, sizeof velmora::PNG_SIGNATURE); !signature)
        return signature;
    bool orientation_written = drop_orientation;
    std::uint64_t pos = sizeof velmora::PNG_SIGNATURE;
    while (velmora::fits(size, pos, CHUNK_OVERHEAD)) {
        const auto head = file.bytes(pos, CHUNK_HEAD);
        if (!head)
            return file.read_failure();
        const std::uint64_t length = velmora::read_be32(*head, 0);
        const std::uint64_t chunk_size = CHUNK_OVERHEAD + length;
        if (!velmora::fits(size, pos, chunk_size))
            break;
        // The type outlives the window, which the next read moves.
        const std::string type(type_of(*head));
        if (draws_picture(type)) {
            if (const io_result kept = file.copy_to(out, pos, chunk_size); !kept)
                return kept;
        } else if (type == EXIF_CHUNK && !orientation_written && length <= LARGEST_READ_EXIF) {
            const auto data = chunk_data(file, pos, length);
            if (!data)
                return file.read_failure();
            if (const auto orientation = exif_orientation(*data); orientation && *orientation != 1) {
                const std::vector<std::uint8_t> chunk = orientation_chunk(*orientation);
                if (const io_result written = out.write(chunk); !written)
                    return written;
                orientation_written = true;
            }
        }
        pos += chunk_size;
        if (type == END_CHUNK)
            break;
    }
    return {};
}

std::optional<exif_block> png_exif(byte_span file)
{
    const velmora::file_window window = velmora::whole_file(file);
    std::uint64_t at = sizeof velmora::PNG_SIGNATURE;
    while (true) {
        const velmora::png_chunk chunk = velmora::png_read_chunk(window, at);
        if (chunk.piece != velmora::png_piece::chunk || chunk.type == velmora::png_type_code(END_CHUNK))
            break;
        if (chunk.type == velmora::png_type_code(EXIF_CHUNK)) {
            const byte_span data = file.subspan(chunk.data_pos(), chunk.data_size());
            return exif_block{
                velmora::holds_text_at(data, 0, EXIF_IDENTIFIER) ? data.subspan(EXIF_IDENTIFIER_SIZE) : data,
                {}};
        }
        at += chunk.size;
    }
    // Without one, a block kept in a text chunk, as exiftool reads it.
    auto profile = png_profile_exif(file);
    if (!profile)
        return std::nullopt;
    return exif_block{{}, std::move(*profile)};
}

} // namespace privacy
