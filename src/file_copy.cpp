#include "file_copy.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include <sys/sendfile.h>
#include <unistd.h>

namespace velmora {

namespace {

// Each kernel call is asked for at most this much, well below the ssize_t
// and 32-bit size limits some kernels put on one call.
constexpr std::uint64_t MAX_COPY_CALL = 1 << 30;
// The bounded buffer of the last way.
constexpr std::uint64_t COPY_BUFFER_SIZE = 64 << 10;

// Errors by which a kernel copy says it cannot serve these two files.
bool is_unsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
           error == ETXTBSY || error == EPERM;
}

// Through one bounded buffer: pread, then write. Being two calls, it also
// tells which side a kernel copy's error came from.
io_result copy_through_buffer(int in, std::uint64_t offset, std::uint64_t n, int out)
{
    const std::uint64_t capacity = std::min(n, COPY_BUFFER_SIZE);
    const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[capacity]);
    if (!buffer)
        return source_error(ENOMEM);
    while (n > 0) {
        const std::uint64_t piece = std::min(n, capacity);
        if (const io_result read = read_exactly(in, buffer.get(), offset, piece); !read)
            return read;
        if (const io_result written = write_all(out, buffer.get(), piece); !written)
            return written;
        offset += piece;
        n -= piece;
    }
    return {};
}

// One kernel call: the count copied, 0, or -1 with errno set.
ssize_t kernel_copy(copy_method method, int in, std::uint64_t offset, std::uint64_t n, int out)
{
    const std::size_t length = std::min(n, MAX_COPY_CALL);
    if (method == copy_method::copy_file_range) {
        loff_t from = static_cast<loff_t>(offset);
        return ::copy_file_range(in, &from, out, nullptr, length, 0);
    }
    off_t from = static_cast<off_t>(offset);
    return ::sendfile(out, in, &from, length);
}

copy_method next_method(copy_method method)
{
    return method == copy_method::copy_file_range ? copy_method::sendfile : copy_method::buffer;
}

// What one write call that returned `done` tells: none when it wrote
// something or was interrupted (done < 0 then), else why it failed.
io_result write_failure(ssize_t done)
{
    if (done > 0 || (done < 0 && errno == EINTR))
        return {};
    return destination_error(done < 0 ? errno : EIO);
}

} // namespace

io_result read_exactly(int fd, std::uint8_t *to, std::uint64_t offset, std::uint64_t n)
{
    std::uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return source_error(errno);
        if (got == 0)
            return {fault::changed, 0};
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

io_result write_all(int out, const std::uint8_t *data, std::uint64_t n)
{
    while (n > 0) {
        const ssize_t done = ::write(out, data, n);
        if (const io_result failed = write_failure(done); !failed)
            return failed;
        if (done < 0)
            continue;
        data += done;
        n -= static_cast<std::uint64_t>(done);
    }
    return {};
}

io_result write_all_pieces(int out, iovec *pieces, std::size_t count)
{
    while (count > 0) {
        const ssize_t done = ::writev(out, pieces, static_cast<int>(count));
        if (const io_result failed = write_failure(done); !failed)
            return failed;
        if (done < 0)
            continue;
        auto left = static_cast<std::uint64_t>(done);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<std::uint8_t *>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return {};
}

io_result copy_file_bytes(int in, std::uint64_t offset, std::uint64_t n, int out, copy_method first)
{
    copy_method method = first;
    while (n > 0) {
        if (method == copy_method::buffer)
            return copy_through_buffer(in, offset, n, out);
        const ssize_t done = kernel_copy(method, in, offset, n, out);
        if (done < 0 && errno == EINTR)
            continue;
        // Some file systems answer 0 where they cannot copy: the next way
        // tells that apart from a source that ended early.
        if (done == 0 || (done < 0 && is_unsupported(errno))) {
            method = next_method(method);
            continue;
        }
        // A kernel copy's error does not say whose it is: the buffer, trying
        // again, finds the side.
        if (done < 0)
            return copy_through_buffer(in, offset, n, out);
        offset += static_cast<std::uint64_t>(done);
        n -= static_cast<std::uint64_t>(done);
    }
    return {};
}

} // namespace velmora
