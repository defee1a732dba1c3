/*
 * Backs the harnesses with an in-memory file that is refilled for each input, and stops the
 * process on a broken invariant. The path goes through the open descriptor, so it is good only
 * while the object lives.
 */
#include "harness.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

memory_file::memory_file(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC))
{
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

memory_file::~memory_file()
{
    close(fd_);
}

void memory_file::replace(velmora::byte_span content) const
{
    // Without emptying first, a shorter input would keep the tail of a longer one before it.
    if (ftruncate(fd_, 0) != 0)
        fail("memory file can be emptied");
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
        // Zero counts as failure too, since the loop would otherwise make no progress.
        if (n <= 0)
            fail("memory file can be written");
        done += static_cast<std::size_t>(n);
    }
}

bytes memory_file::contents() const
{
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        fail("memory file can be measured");
    bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            fail("memory file can be read");
        done += static_cast<std::size_t>(n);
    }
    return out;
}

void fail(std::string_view invariant, std::string_view detail)
{
    // A string_view need not end in a NUL, hence the explicit lengths.
    std::fprintf(stderr, "\ninvariant broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
    if (!detail.empty())
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

} // namespace fuzz
