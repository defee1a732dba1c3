// Loading whole files and recognising the two containers by signature.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

// Files above this size are refused by every call that loads them.
inline constexpr std::uint64_t FILE_SIZE_LIMIT = 64ull << 20;

inline constexpr std::uint8_t JPEG_SIGNATURE[] = {0xFF, 0xD8};
inline constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// One heap block holding exactly the bytes of a file.
struct loaded_file {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t length = 0;

    byte_span bytes() const { return {data.get(), static_cast<std::size_t>(length)}; }
};

// The whole file, or nothing when it cannot be opened, is empty, is larger
// than FILE_SIZE_LIMIT, its size cannot be told, or it cannot be read whole.
// The file is closed on every path.
std::optional<loaded_file> read_file(const char *path);

bool has_jpeg_signature(byte_span bytes);
bool has_png_signature(byte_span bytes);

} // namespace velmora
