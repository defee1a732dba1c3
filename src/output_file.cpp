#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

namespace velmora {

output_file::output_file(int fd, std::uint64_t expected, copy_method ranges)
    : fd_(fd), capacity_(std::clamp<std::uint64_t>(expected, 1, WRITE_BUFFER_SIZE)), ranges_(ranges)
{
}

output_file::output_file(byte_sink sink, std::uint64_t expected)
    : fd_(-1), sink_(sink), capacity_(std::clamp<std::uint64_t>(expected, 1, WRITE_BUFFER_SIZE)),
      ranges_(copy_method::buffer)
{
}

io_result output_file::put(const iovec *pieces, std::size_t count)
{
    return sink_.put(sink_.context, pieces, count);
}

io_result output_file::put(const std::uint8_t *data, std::uint64_t n)
{
    if (fd_ >= 0)
        return write_all(fd_, data, n);
    const iovec piece{const_cast<std::uint8_t *>(data), static_cast<std::size_t>(n)};
    return sink_.put(sink_.context, &piece, 1);
}

// Whether n bytes go through the buffer, which is made at the first such
// piece.
bool output_file::make_buffer(std::uint64_t n)
{
    if (n >= capacity_)
        return false;
    if (!buffer_)
        buffer_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    return static_cast<bool>(buffer_);
}

// Readies the buffer for n more bytes: the lent pieces taken into it, and
// what it holds written out when n would not fit after it. `buffered` tells
// whether n bytes go through the buffer at all.
io_result output_file::ready_buffer(std::uint64_t n, bool &buffered)
{
    buffered = false;
    if (lent_count_ > 0) {
        if (const io_result taken = take_lent(); !taken)
            return taken;
    }
    if (!make_buffer(n))
        return {};
    if (used_ + n > capacity_) {
        if (const io_result flushed = flush(); !flushed)
            return flushed;
    }
    buffered = true;
    return {};
}

io_result output_file::write(byte_span bytes)
{
    bool buffered = false;
    if (const io_result ready = ready_buffer(bytes.size(), buffered); !ready)
        return ready;
    if (!buffered) {
        if (const io_result flushed = flush(); !flushed)
            return flushed;
        return sent(put(bytes.data(), bytes.size()), bytes.size());
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
    used_ += bytes.size();
    return {};
}

io_result output_file::lend(byte_span bytes)
{
    if (bytes.empty())
        return {};
    // After buffered bytes, a lent piece is buffered too: it goes out after
    // them. So are the pieces of a copy made of more of them than one call
    // takes, so that a file of many tiny pieces still goes out in few writes.
    if (used_ > 0 || lent_count_ == LENT_PIECES)
        return write(bytes);
    // writev only reads through the pointer.
    lent_[lent_count_++] = {const_cast<std::uint8_t *>(bytes.data()), bytes.size()};
    lent_bytes_ += bytes.size();
    return {};
}

// The lent pieces go into the buffer, in order, so that bytes that do not
// stay valid can follow them there.
io_result output_file::take_lent()
{
    // Writing into the buffer lends nothing, so the list stays as it is.
    const std::size_t count = std::exchange(lent_count_, 0);
    lent_bytes_ = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const byte_span piece{static_cast<const std::uint8_t *>(lent_[i].iov_base), lent_[i].iov_len};
        if (const io_result written = write(piece); !written)
            return written;
    }
    return {};
}

io_result output_file::room(std::uint64_t n, std::span<std::uint8_t> &space)
{
    space = {};
    bool buffered = false;
    if (const io_result ready = ready_buffer(n, buffered); !ready || !buffered)
        return ready;
    space = {buffer_.get() + used_, static_cast<std::size_t>(n)};
    return {};
}

io_result output_file::copy_from(int in, std::uint64_t offset, std::uint64_t n)
{
    if (const io_result flushed = flush(); !flushed)
        return flushed;
    if (fd_ >= 0)
        return sent(copy_file_bytes(in, offset, n, fd_, ranges_), n);
    // A sink takes what is read, a window at a time.
    const std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[WRITE_BUFFER_SIZE]);
    if (!window)
        return source_error(ENOMEM);
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t piece = std::min(n - done, WRITE_BUFFER_SIZE);
        if (const io_result read = read_exactly(in, window.get(), offset + done, piece); !read)
            return read;
        if (const io_result given = sent(put(window.get(), piece), piece); !given)
            return given;
        done += piece;
    }
    return {};
}

io_result output_file::flush()
{
    if (lent_count_ > 0) {
        const std::size_t count = std::exchange(lent_count_, 0);
        const std::uint64_t n = std::exchange(lent_bytes_, 0);
        return sent(fd_ >= 0 ? write_all_pieces(fd_, lent_, count) : put(lent_, count), n);
    }
    const std::uint64_t used = std::exchange(used_, 0);
    return used == 0 ? io_result{} : sent(put(buffer_.get(), used), used);
}

io_result output_file::sent(io_result result, std::uint64_t n)
{
    if (result)
        written_ += n;
    return result;
}

} // namespace velmora
