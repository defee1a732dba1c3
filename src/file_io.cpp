#include "file_io.h"

#include "file_copy.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace {

template <std::size_t N> bool starts_with(byte_span bytes, const std::uint8_t (&signature)[N])
{
    return bytes.size() >= N && std::equal(signature, signature + N, bytes.begin());
}

struct sized_file {
    file_descriptor file;
    std::uint64_t size = 0;
};

// Opens `path` for reading and tells its size by seeking to its end, or
// nothing when it cannot be opened, is empty, is larger than FILE_SIZE_LIMIT
// or its size cannot be told. Plain descriptors rather than stdio: a stream's
// seek to the end costs two status calls and a read of the last block.
std::optional<sized_file> open_sized(const char *path)
{
    if (path == nullptr)
        return std::nullopt;
    file_descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (!file)
        return std::nullopt;
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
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

file_descriptor &file_descriptor::operator=(file_descriptor &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

file_descriptor::~file_descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<loaded_file> read_file(const char *path)
{
    auto opened = open_sized(path);
    if (!opened)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(opened->size);
    loaded_file loaded{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), 0};
    if (!loaded.data || !read_exactly(opened->file.get(), loaded.data.get(), 0, size))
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
    return byte_reader(std::move(opened->file), opened->size);
}

bool byte_reader::status(struct stat &out) const
{
    return file_ && ::fstat(file_.get(), &out) == 0;
}

void byte_reader::set_read_ahead(std::uint64_t n)
{
    read_ahead_ = std::min(n, READ_WINDOW_SIZE);
}

std::uint64_t byte_reader::held(std::uint64_t pos) const
{
    if (!file_)
        return pos <= size_ ? size_ - pos : 0;
    if (pos < window_pos_ || pos - window_pos_ >= window_length_)
        return 0;
    return window_length_ - (pos - window_pos_);
}

std::optional<byte_span> byte_reader::bytes(std::uint64_t pos, std::uint64_t n)
{
    if (!fits(size_, pos, n))
        return std::nullopt;
    if (!file_)
        return whole_.subspan(pos, n);
    if (n > READ_WINDOW_SIZE)
        return std::nullopt;
    const bool in_window = pos >= window_pos_ && fits(window_length_, pos - window_pos_, n);
    if (!in_window && !fill(pos, n))
        return std::nullopt;
    return byte_span{window_.get() + (pos - window_pos_), static_cast<std::size_t>(n)};
}

bool byte_reader::fill(std::uint64_t pos, std::uint64_t n)
{
    window_length_ = 0;
    // n is at most READ_WINDOW_SIZE and lies within the file, and so does
    // the length; the window grows only as far as a read needs.
    const std::uint64_t length = std::min(size_ - pos, std::max(n, read_ahead_));
    if (length > window_capacity_) {
        // The old window goes first, so that two are never held at once.
        window_.reset();
        window_capacity_ = 0;
        window_.reset(new (std::nothrow) std::uint8_t[length]);
        if (!window_)
            return false;
        window_capacity_ = length;
    }
    if (!read_exactly(file_.get(), window_.get(), pos, length))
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
        return std::fflush(out) == 0 && copy_file_bytes(file_.get(), pos, n, ::fileno(out));
    const auto piece = bytes(pos, n);
    if (!piece)
        return false;
    // Large pieces skip the stream's buffer, which would split them into
    // several writes.
    if (n >= WRITE_BUFFER_SIZE)
        return std::fflush(out) == 0 && write_all(::fileno(out), piece->data(), n);
    return std::fwrite(piece->data(), 1, piece->size(), out) == piece->size();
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
