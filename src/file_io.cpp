#include "file_io.h"

#include "file_copy.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <unistd.h>

namespace velmora {

namespace {

// The first read of a file takes at least this much, which usually holds its
// markers and the whole EXIF segment; later reads take at least as much.
constexpr std::uint64_t READ_AHEAD = 16 << 10;

template <std::size_t N> bool starts_with(byte_span bytes, const std::uint8_t (&signature)[N])
{
    return bytes.size() >= N && std::equal(signature, signature + N, bytes.begin());
}

struct sized_file {
    file_handle file;
    std::uint64_t size = 0;
};

// Opens `path` for reading and tells its size, or nothing when it cannot be
// opened, is empty, is larger than FILE_SIZE_LIMIT or its size cannot be told.
std::optional<sized_file> open_sized(const char *path)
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
    return sized_file{std::move(file), static_cast<std::uint64_t>(end)};
}

// Reads exactly n bytes at `offset`; false on an error or when the file ends
// first.
bool read_exactly(int fd, std::uint8_t *to, std::uint64_t offset, std::uint64_t n)
{
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace

std::optional<loaded_file> read_file(const char *path)
{
    auto opened = open_sized(path);
    if (!opened)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(opened->size);
    loaded_file loaded{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), 0};
    if (!loaded.data)
        return std::nullopt;
    const std::size_t got = std::fread(loaded.data.get(), 1, size, opened->file.get());
    opened->file.reset();
    if (got != size)
        return std::nullopt;
    loaded.length = size;
    return loaded;
}

byte_reader::byte_reader(byte_span whole) : size_(whole.size()), whole_(whole) {}

std::optional<byte_reader> byte_reader::open(const char *path)
{
    auto opened = open_sized(path);
    if (!opened)
        return std::nullopt;
    return byte_reader(opened->file.release(), opened->size);
}

std::optional<byte_span> byte_reader::bytes(std::uint64_t pos, std::uint64_t n)
{
    if (!fits(size_, pos, n))
        return std::nullopt;
    if (!file_)
        return whole_.subspan(pos, n);
    if (n > READ_WINDOW_SIZE)
        return std::nullopt;
    const bool held = pos >= window_pos_ && fits(window_length_, pos - window_pos_, n);
    if (!held && !fill(pos, n))
        return std::nullopt;
    return byte_span{window_.get() + (pos - window_pos_), static_cast<std::size_t>(n)};
}

bool byte_reader::fill(std::uint64_t pos, std::uint64_t n)
{
    window_length_ = 0;
    const std::uint64_t capacity = std::min(size_, READ_WINDOW_SIZE);
    if (!window_) {
        window_.reset(new (std::nothrow) std::uint8_t[capacity]);
        if (!window_)
            return false;
    }
    // Never more than the capacity: n is at most READ_WINDOW_SIZE and lies
    // within the file.
    const std::uint64_t length = std::min(size_ - pos, std::max(n, std::min(READ_AHEAD, capacity)));
    if (!read_exactly(::fileno(file_.get()), window_.get(), pos, length))
        return false;
    window_pos_ = pos;
    window_length_ = length;
    return true;
}

bool byte_reader::copy_to(std::FILE *out, std::uint64_t pos, std::uint64_t n)
{
    if (!fits(size_, pos, n))
        return false;
    if (file_ && n > READ_WINDOW_SIZE)
        return std::fflush(out) == 0 && copy_file_bytes(::fileno(file_.get()), pos, n, ::fileno(out));
    const auto piece = bytes(pos, n);
    return piece && std::fwrite(piece->data(), 1, piece->size(), out) == piece->size();
}

std::optional<byte_span> read_signature_bytes(byte_reader &file)
{
    return file.bytes(0, std::min<std::uint64_t>(file.size(), sizeof PNG_SIGNATURE));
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
