/*
 * Defines C library calls under their own names, so that the program's calls arrive here and are
 * passed on to the real functions. A test arms a step or a link error, calls the code under test
 * and then calls reset. Looks at a path and reads run their step after the real call, writes and
 * fsync before it. The armed steps sit in one shared object behind a mutex, which is released
 * before a step runs because steps may call these functions themselves.
 */
#include "interpose.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace interpose {
namespace {

struct steps {
    std::mutex lock;
    std::vector<std::string> looked_at;
    std::function<void()> after_look;
    std::function<void()> after_read;
    std::function<void(int)> before_write;
    int link_error = 0;
};

// Built on first use, so a call that arrives before this file's globals are set up still finds it
// ready.
steps &armed()
{
    static steps s;
    return s;
}

// RTLD_NEXT skips the definition in this program; a plain lookup could find the wrapper again and
// recurse without end. F must match the real signature, as the cast checks nothing.
template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void looked_at(const char *path)
{
    std::function<void()> step;
    {
        const std::lock_guard<std::mutex> held(armed().lock);
        const std::vector<std::string> &paths = armed().looked_at;
        if (!armed().after_look || path == nullptr ||
            std::find(paths.begin(), paths.end(), path) == paths.end())
            return;
        // Taken out before it runs, so it happens once, and a step that opens the same path does
        // not start itself again.
        step = std::exchange(armed().after_look, nullptr);
    }
    step();
}

// Follows the next pread on any descriptor, even one that failed, and is then used up.
void read_done()
{
    std::function<void()> step;
    {
        const std::lock_guard<std::mutex> held(armed().lock);
        step = std::exchange(armed().after_read, nullptr);
    }
    if (step)
        step();
}

// Steps make calls of their own, which must not step again.
thread_local bool g_in_step = false;

// This step stays armed and runs before each write, so a write made by the step itself has to be
// let through by the flag. The flag is per thread: writes on other threads still trigger it.
void writing(int fd)
{
    if (g_in_step)
        return;
    std::function<void(int)> step;
    {
        const std::lock_guard<std::mutex> held(armed().lock);
        step = armed().before_write;
    }
    if (step) {
        g_in_step = true;
        step(fd);
        g_in_step = false;
    }
}

// The mode is passed only when a file may be created, and reading an absent argument is undefined.
// O_TMPFILE consists of several bits, one shared with O_DIRECTORY, so all of them are compared.
mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                      : 0;
}

} // namespace

void after_looking_at(const std::string &path, std::function<void()> step)
{
    after_looking_at_any({path}, std::move(step));
}

// Replaces a step armed earlier. The first look at any one of the paths uses it up.
void after_looking_at_any(std::vector<std::string> paths, std::function<void()> step)
{
    const std::lock_guard<std::mutex> held(armed().lock);
    armed().looked_at = std::move(paths);
    armed().after_look = std::move(step);
}

void after_next_read(std::function<void()> step)
{
    const std::lock_guard<std::mutex> held(armed().lock);
    armed().after_read = std::move(step);
}

void before_each_write(std::function<void(int fd)> step)
{
    const std::lock_guard<std::mutex> held(armed().lock);
    armed().before_write = std::move(step);
}

// The error stays in force for each linkat until it is set to 0 or reset is called.
void fail_links(int error)
{
    const std::lock_guard<std::mutex> held(armed().lock);
    armed().link_error = error;
}

// The paths may stay, since without a step they are ignored.
void reset()
{
    const std::lock_guard<std::mutex> held(armed().lock);
    armed().link_error = 0;
    armed().after_look = nullptr;
    armed().after_read = nullptr;
    armed().before_write = nullptr;
}

} // namespace interpose

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = interpose::mode_argument(flags, args);
    va_end(args);
    const int fd = interpose::real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    interpose::looked_at(path);
    return fd;
}

// The path is compared as the caller wrote it, not resolved against `directory`.
int openat(int directory, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = interpose::mode_argument(flags, args);
    va_end(args);
    const int fd =
        interpose::real<int (*)(int, const char *, int, ...)>("openat")(directory, path, flags, mode);
    interpose::looked_at(path);
    return fd;
}

int stat(const char *path, struct stat *status)
{
    const int result = interpose::real<int (*)(const char *, struct stat *)>("stat")(path, status);
    interpose::looked_at(path);
    return result;
}

ssize_t pread(int fd, void *to, size_t n, off_t offset)
{
    const ssize_t got = interpose::real<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, to, n, offset);
    interpose::read_done();
    return got;
}

// Goes through the pread above, so the read step works for both names.
ssize_t pread64(int fd, void *to, size_t n, off_t offset)
{
    return pread(fd, to, n, offset);
}

ssize_t write(int fd, const void *from, size_t n)
{
    interpose::writing(fd);
    return interpose::real<ssize_t (*)(int, const void *, size_t)>("write")(fd, from, n);
}

ssize_t writev(int fd, const struct iovec *pieces, int count)
{
    interpose::writing(fd);
    return interpose::real<ssize_t (*)(int, const struct iovec *, int)>("writev")(fd, pieces, count);
}

ssize_t copy_file_range(int in, loff_t *in_offset, int out, loff_t *out_offset, size_t n, unsigned flags)
{
    interpose::writing(out);
    return interpose::real<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>("copy_file_range")(
        in, in_offset, out, out_offset, n, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t n)
{
    interpose::writing(out);
    return interpose::real<ssize_t (*)(int, int, off_t *, size_t)>("sendfile")(out, in, offset, n);
}

// Counts as a write, which gives a step a moment after the last data has been written.
int fsync(int fd)
{
    interpose::writing(fd);
    return interpose::real<int (*)(int)>("fsync")(fd);
}

int linkat(int from_directory, const char *from, int to_directory, const char *to, int flags)
{
    int error = 0;
    {
        const std::lock_guard<std::mutex> held(interpose::armed().lock);
        error = interpose::armed().link_error;
    }
    // Fails as the system would, with errno set and no link made.
    if (error != 0) {
        errno = error;
        return -1;
    }
    return interpose::real<int (*)(int, const char *, int, const char *, int)>("linkat")(
        from_directory, from, to_directory, to, flags);
}

} // extern "C"
