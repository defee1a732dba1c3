#include "strip_in_situ.h"

#include "file_io.h"
#include "run/sources.h"

#include "velmora_scrub.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tool {
namespace {

constexpr char CAPABILITY_XATTR[] = "security.capability";

// A write to such a file would clear the bits or the capabilities.
bool write_changes_mode(int fd, const struct stat &status)
{
    if ((status.st_mode & (S_ISUID | S_ISGID)) != 0)
        return true;
    return ::fgetxattr(fd, CAPABILITY_XATTR, nullptr, 0) >= 0 || errno == ERANGE;
}

// The lease holder is told by SIGIO when another process opens the file; that
// process waits until the lease goes, which is what the lease is for.
void ignore_lease_breaks()
{
    static const bool ignored = [] {
        std::signal(SIGIO, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

struct lease {
    int fd = -1;
    ~lease()
    {
        if (fd >= 0)
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
};

in_situ_result fail(outcome &out, const std::string &message)
{
    out.state = result::failed;
    out.message = message;
    return in_situ_result::failed;
}

// The file opened for writing: a walked one through its folder, never
// through a link, and only while it is the file the listing named; a named
// one only when its name leads to a regular file, as devices and pipes are
// not opened for writing here at all.
velmora::file_descriptor open_to_zero(const input &file)
{
    velmora::io_result why;
    if (file.directory)
        return open_walked(file, O_RDWR, why);
    struct stat named {};
    if (::stat(file.path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return velmora::file_descriptor{};
    return velmora::file_descriptor{::open(file.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
}

} // namespace

in_situ_result strip_in_situ(const input &file, const in_situ_settings &settings, outcome &out)
{
    const std::string &path = file.path;
    const velmora::file_descriptor fd = open_to_zero(file);
    struct stat first {};
    if (!fd || ::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size <= 0 ||
        static_cast<std::uint64_t>(first.st_size) > velmora::FILE_SIZE_LIMIT ||
        write_changes_mode(fd.get(), first))
        return in_situ_result::copy;
    if (first.st_nlink > 1 && !settings.force)
        return fail(out, path + ": has " + std::to_string(first.st_nlink) +
                             " hard links, all of which --in-situ would change; --force allows it");
    ignore_lease_breaks();
    lease held;
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0)
        held.fd = fd.get();
    else if (errno == EAGAIN || errno == EBUSY)
        return in_situ_result::copy; // another process has it open: it keeps what it reads
    // Without the right to a lease (neither the owner nor CAP_LEASE), or on a
    // file system without leases, the checks below are all there is.
    int touched = 0;
    velmora_scrub_error error{};
    switch (velmora_scrub_in_situ_fd(fd.get(), settings.mode, &touched, &error)) {
    case VELMORA_SCRUB_OK:
        break;
    case VELMORA_SCRUB_E_CHANGED:
        out.in_situ = true;
        return fail(out, path + ": changed while it was read; nothing written");
    case VELMORA_SCRUB_E_DESTINATION:
        out.in_situ = true;
        return fail(out, path + ": cannot write: " + std::generic_category().message(error.system_error) +
                             (touched != 0 ? "; what was written leaves no position readable, run again"
                                           : "; nothing was written"));
    default:
        // Declined, or the head could not be read: the ordinary replacement.
        return in_situ_result::copy;
    }
    out.in_situ = true;
    if (touched == 0)
        return in_situ_result::written;
    const struct timespec times[2] = {first.st_atim, first.st_mtim};
    if (settings.preserve_time && ::futimens(fd.get(), times) != 0)
        return fail(out, path + ": cannot set its times: " + std::generic_category().message(errno));
    if (::fsync(fd.get()) != 0)
        return fail(out, path + ": cannot make it durable: " + std::generic_category().message(errno));
    return in_situ_result::written;
}

} // namespace tool
