// What any reader pays at least: loading the file, loading only its head,
// and copying it through user memory or inside the kernel. Plain descriptor
// calls, as a careful program makes them: no stdio buffer in between.
#include "operations.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace bench {

namespace {

constexpr std::size_t HEAD_SIZE = 128 * 1024;

// Closes the descriptor on each way out of a function, early returns included. A failed open, held
// as -1, is left alone. It must not be copied, or two objects would close the same descriptor.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Null data stands for any failure to load, so callers test the pointer and not the size.
struct loaded {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

// Up to n bytes into `to`; the count read, or -1.
long read_up_to(int fd, std::uint8_t *to, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = read(fd, to + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        // The end of the file is no error here: the count is just smaller than n, and the caller
        // decides whether that will do.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
}

// One write may take only part of the bytes, so the pointer and the count move on by what was
// taken until nothing is left.
bool write_whole(int fd, const std::uint8_t *from, std::size_t n)
{
    while (n > 0) {
        const ssize_t done = write(fd, from, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        from += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

// fstat for the size, one block of exactly that size, read.
loaded load_open(int fd)
{
    struct stat st {};
    // An empty file counts as a failure, which is what lets read_whole index the last byte without
    // a check of its own.
    if (fstat(fd, &st) != 0 || st.st_size <= 0)
        return {};
    const auto size = static_cast<std::size_t>(st.st_size);
    // This form of new leaves the bytes unset, so the floor does not pay for zeroing a block that
    // is about to be overwritten.
    loaded out{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), size};
    // A file that became shorter after fstat gives fewer bytes than its size and is refused.
    if (!out.data || read_up_to(fd, out.data.get(), size) != static_cast<long>(size))
        return {};
    return out;
}

loaded load_whole(const char *source)
{
    const fd_closer in{open(source, O_RDONLY | O_CLOEXEC)};
    return in.fd < 0 ? loaded{} : load_open(in.fd);
}

} // namespace

long read_whole(const char *source, const char *)
{
    const loaded file = load_whole(source);
    // The last byte serves as the result, so success lies between 0 and 255 and cannot be mistaken
    // for -1: a file ending in 0xD9 gives 217.
    return file.data ? static_cast<long>(file.data[file.size - 1]) : -1;
}

long read_head(const char *source, const char *)
{
    const fd_closer in{open(source, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        return -1;
    const std::unique_ptr<std::uint8_t[]> head(new (std::nothrow) std::uint8_t[HEAD_SIZE]);
    if (!head)
        return -1;
    const long got = read_up_to(in.fd, head.get(), HEAD_SIZE);
    return got > 0 ? static_cast<long>(head[got - 1]) : -1;
}

long copy_plain(const char *source, const char *destination)
{
    const loaded file = load_whole(source);
    if (!file.data)
        return -1;
    const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    const bool written = write_whole(out, file.data.get(), file.size);
    // close stands first in the condition so that it runs even after a failed write; its own error
    // also fails the copy.
    return close(out) == 0 && written ? static_cast<long>(file.size) : -1;
}

long copy_plain_checked(const char *source, const char *destination)
{
    // Held open past the load, unlike in copy_plain, because the source's status is asked for
    // again after the write.
    const fd_closer in{open(source, O_RDONLY | O_CLOEXEC)};
    const loaded file = in.fd < 0 ? loaded{} : load_open(in.fd);
    if (!file.data)
        return -1;
    const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    struct stat st {};
    // Only the success of the two status calls counts; what they report is not compared, since
    // their cost is what is wanted.
    const bool written =
        fstat(out, &st) == 0 && write_whole(out, file.data.get(), file.size) && fstat(in.fd, &st) == 0;
    return close(out) == 0 && written ? static_cast<long>(file.size) : -1;
}

long copy_kernel(const char *source, const char *destination)
{
    const fd_closer in{open(source, O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (in.fd < 0 || fstat(in.fd, &st) != 0)
        return -1;
    const fd_closer out{open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0)
        return -1;
    // An empty source skips the loop and gives 0 with an empty destination, where copy_plain
    // returns -1.
    auto left = static_cast<std::size_t>(st.st_size);
    while (left > 0) {
        // Null offsets make the kernel advance the descriptors' own positions, so a fallback to
        // sendfile part way carries on at the right byte.
        ssize_t copied = copy_file_range(in.fd, nullptr, out.fd, nullptr, left, 0);
        // Between two file systems, or where it is not supported.
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            copied = sendfile(out.fd, in.fd, nullptr, left);
        // Zero means that the source ended before the size fstat gave, which is treated as a
        // failure and also keeps the loop from spinning.
        if (copied <= 0)
            return -1;
        left -= static_cast<std::size_t>(copied);
    }
    return static_cast<long>(st.st_size);
}

} // namespace bench
