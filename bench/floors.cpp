// What any reader pays at least: loading the file, loading only its head,
// and copying it through user memory or inside the kernel.
#include "operations.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace bench {

namespace {

constexpr std::size_t HEAD_SIZE = 128 * 1024;

struct file_closer {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

struct loaded {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

// The same steps as the library's loader: open, seek for the size, one
// block of exactly that size, one read.
loaded load_whole(const char *source)
{
    file_handle file{std::fopen(source, "rb")};
    if (!file)
        return {};
    std::fseek(file.get(), 0, SEEK_END);
    const off_t end = ftello(file.get());
    std::fseek(file.get(), 0, SEEK_SET);
    if (end <= 0)
        return {};
    const auto size = static_cast<std::size_t>(end);
    loaded out{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), size};
    if (!out.data || std::fread(out.data.get(), 1, size, file.get()) != size)
        return {};
    return out;
}

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

long read_whole(const char *source, const char *)
{
    const loaded file = load_whole(source);
    return file.data ? static_cast<long>(file.data[file.size - 1]) : -1;
}

long read_head(const char *source, const char *)
{
    file_handle file{std::fopen(source, "rb")};
    if (!file)
        return -1;
    const std::unique_ptr<std::uint8_t[]> head(new (std::nothrow) std::uint8_t[HEAD_SIZE]);
    if (!head)
        return -1;
    const std::size_t got = std::fread(head.get(), 1, HEAD_SIZE, file.get());
    return got > 0 ? static_cast<long>(head[got - 1]) : -1;
}

long copy_user(const char *source, const char *destination)
{
    const loaded file = load_whole(source);
    if (!file.data)
        return -1;
    file_handle out{std::fopen(destination, "wb")};
    if (!out || std::fwrite(file.data.get(), 1, file.size, out.get()) != file.size)
        return -1;
    return std::fclose(out.release()) == 0 ? static_cast<long>(file.size) : -1;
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
    auto left = static_cast<std::size_t>(st.st_size);
    while (left > 0) {
        ssize_t copied = copy_file_range(in.fd, nullptr, out.fd, nullptr, left, 0);
        // Between two file systems, or where it is not supported.
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            copied = sendfile(out.fd, in.fd, nullptr, left);
        if (copied <= 0)
            return -1;
        left -= static_cast<std::size_t>(copied);
    }
    return static_cast<long>(st.st_size);
}

} // namespace bench
