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

const char *mode_name(int mode)
{
    return mode == VELMORA_SCRUB_ALL ? "all" : mode == VELMORA_SCRUB_GPS ? "gps" : "gps-device";
}

// Whether the file just opened is JPEG or PNG, the two that go by copy when
// in situ cannot apply; every other format is left as it was. The engine reads
// by position, so the descriptor's own offset is free to use.
bool goes_by_copy(int fd)
{
    std::uint8_t head[VELMORA_SCRUB_SIGNATURE_SIZE];
    const ssize_t n = ::read(fd, head, sizeof head);
    const char *format = n > 0 ? velmora_scrub_format(head, static_cast<std::size_t>(n)) : nullptr;
    return format == nullptr || std::strcmp(format, "jpeg") == 0 || std::strcmp(format, "png") == 0;
}

// Where a JPEG or PNG file would go by copy, any other is left as it was.
in_situ_result decline(bool by_copy, outcome &out, const std::string &message)
{
    return by_copy ? in_situ_result::copy : fail(out, message + "; left as it was");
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
    if (!fd || ::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size <= 0)
        return in_situ_result::copy;
    const bool by_copy = goes_by_copy(fd.get());
    // The library's copy knows JPEG and PNG alone; without --exact those two
    // take the engine's, which drops whole segments.
    if (by_copy != settings.exact)
        return in_situ_result::copy;
    if (by_copy && static_cast<std::uint64_t>(first.st_size) > velmora::FILE_SIZE_LIMIT)
        return in_situ_result::copy;
    if (write_changes_mode(fd.get(), first))
        return decline(by_copy, out,
                       path + ": set-user-ID, set-group-ID or with capabilities, which a write clears");
    if (first.st_nlink > 1 && !settings.force)
        return fail(out, path + ": has " + std::to_string(first.st_nlink) +
                             " hard links, all of which --in-situ would change; --force allows it");
    ignore_lease_breaks();
    lease held;
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0)
        held.fd = fd.get();
    else if (errno == EAGAIN || errno == EBUSY) // another process has it open: it keeps what it reads
        return decline(by_copy, out, path + ": another process has it open");
    // Without the right to a lease (neither the owner nor CAP_LEASE), or on a
    // file system without leases, the checks below are all there is.
    int touched = 0;
    velmora_scrub_error error{};
    const int status = velmora_scrub_in_situ_fd(fd.get(), settings.mode, &touched, &error);
    switch (status) {
    case VELMORA_SCRUB_OK:
        break;
    case VELMORA_SCRUB_E_CHANGED:
        out.in_situ = true;
        return fail(out, path + ": changed while it was read; nothing written");
    case VELMORA_SCRUB_E_DESTINATION:
        out.in_situ = true;
        return fail(out, path + ": cannot write: " + std::generic_category().message(error.system_error) +
                             (touched == 0 ? "; nothing was written"
                              : by_copy    ? "; what was written leaves no position readable, run again"
                                           : "; part of the change was written, run again"));
    case VELMORA_SCRUB_E_DECLINED:
        return decline(by_copy, out,
                       path + ": its copy under --mode " + mode_name(settings.mode) +
                           " would not keep its length, so it cannot be changed in situ (--in-place without "
                           "--in-situ writes the copy)");
    default:
        // The head could not be read, or the file cannot be walked.
        return decline(by_copy, out, path + ": " + velmora_scrub_strerror(status));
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
