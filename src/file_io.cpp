#include "file_io.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace velmora {

namespace {

struct file_closer {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

template <std::size_t N> bool starts_with(byte_span bytes, const std::uint8_t (&signature)[N])
{
    return bytes.size() >= N && std::equal(signature, signature + N, bytes.begin());
}

} // namespace

std::optional<loaded_file> read_file(const char *path)
{
    if (path == nullptr)
        return std::nullopt;
    file_handle file{std::fopen(path, "rb")};
    if (!file)
        return std::nullopt;

    // A failed seek shows up as a size of 0, a negative position or a short
    // read, so the seeks themselves need no test.
    std::fseek(file.get(), 0, SEEK_END);
    const off_t end = ftello(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    if (end <= 0 || static_cast<std::uint64_t>(end) > FILE_SIZE_LIMIT)
        return std::nullopt;

    const auto size = static_cast<std::size_t>(end);
    loaded_file loaded{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), 0};
    if (!loaded.data)
        return std::nullopt;
    const std::size_t got = std::fread(loaded.data.get(), 1, size, file.get());
    file.reset();
    if (got != size)
        return std::nullopt;
    loaded.length = size;
    return loaded;
}

bool has_jpeg_signature(byte_span bytes)
{
    return starts_with(bytes, JPEG_SIGNATURE);
}

bool has_png_signature(byte_span bytes)
{
    return starts_with(bytes, PNG_SIGNATURE);
}

} // namespace velmora
