/*
 * Decides how a copy meets its destination, and words the reasons when a source or a copy fails.
 * The write functions sort out what a name holds, then hand the caller's writer to the library's
 * create, replace or supersede calls, or run it directly on a descriptor. Failures travel back as
 * io_result, and copy_failure later turns one into text, putting the blame on the folder, the
 * destination or the source. Writes through temporary files share one table of them, and
 * output_tree hands out the open folders that write_copy_at creates files in.
 */
#include "files.h"

#include "velmora_scrub.h"

#include "file_io.h"
#include "listing.h"
#include "sources.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <new>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

velmora::temp_table g_temp_files;

namespace {

using velmora::fault;
using velmora::io_result;

constexpr char STANDARD_OUTPUT[] = "-";
// Output folders kept open between copies; a walk goes through them in order.
constexpr std::size_t KEPT_FOLDERS = 256;
constexpr std::string_view FD_ALIASES[] = {"/dev/fd/", "/proc/self/fd/"};
// The position is the meaning: descriptor_alias returns the index as the descriptor number, so the
// order must stay 0, 1, 2.
constexpr std::string_view STANDARD_ALIASES[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};

std::string errno_text(int error)
{
    return std::generic_category().message(error);
}

// The descriptor that a name like /dev/stdout or /proc/self/fd/3 stands for,
// or -1. Opening such a name would open the file again, at its start and
// without O_APPEND; writing to the descriptor itself appends where the
// shell meant it to.
int descriptor_alias(std::string_view path)
{
    for (std::size_t i = 0; i < std::size(STANDARD_ALIASES); ++i) {
        if (path == STANDARD_ALIASES[i])
            return static_cast<int>(i);
    }
    // The process may also name its own descriptors by number: with pid 4711, /proc/4711/fd/3
    // means the same as /proc/self/fd/3. The same path with another pid matches no prefix and is
    // treated as an ordinary file name.
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (std::string_view prefix : {FD_ALIASES[0], FD_ALIASES[1], std::string_view(own)}) {
        if (!path.starts_with(prefix))
            continue;
        const std::string_view digits = path.substr(prefix.size());
        int fd = -1;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        // The whole rest of the name must be one number that fits an int. "/dev/fd/3" gives 3,
        // while "/dev/fd/", "/dev/fd/3/x" and "/dev/fd/-1" fall through to -1 and are opened as
        // ordinary paths.
        if (error == std::errc{} && end == digits.data() + digits.size() && fd >= 0)
            return fd;
    }
    return -1;
}

io_result write_to_alias(int alias, velmora::copy_writer write)
{
    // Writes through a duplicate, which shares the file offset and the append flag with the
    // original but can be closed on its own, so standard output stays open for the rest of the
    // run. A number that is not open fails here with EBADF, before anything is written.
    const velmora::file_descriptor fd{::fcntl(alias, F_DUPFD_CLOEXEC, 0)};
    if (!fd)
        return velmora::unwritable_error(errno);
    return write(fd.get());
}

} // namespace

// Judges by a single read from the start of the file. A source found by a walk is opened through
// open_walked, which explains a failure in `why`; one named by the user is opened by its path,
// where errno holds the reason.
signature file_signature(const input &source, std::string &reason)
{
    velmora::io_result why;
    const velmora::file_descriptor file =
        source.directory
            ? open_walked(source, O_RDONLY, why)
            : velmora::file_descriptor{velmora::open_for_reading(AT_FDCWD, source.path.c_str(), 0)};
    if (!file) {
        reason = source.directory ? source_reason(why, true) : errno_text(errno);
        return signature::unreadable;
    }
    std::uint8_t head[VELMORA_SCRUB_SIGNATURE_SIZE];
    const ssize_t got = ::read(file.get(), head, sizeof head);
    // A pipe with nothing in it yet answers EAGAIN on a non-blocking descriptor. That counts as
    // zero bytes read and not as a failure, so the answer comes from the signature checks and
    // `reason` stays untouched.
    if (got < 0 && errno != EAGAIN) {
        reason = errno_text(errno);
        return signature::unreadable;
    }
    const velmora::byte_span bytes{head, got > 0 ? static_cast<std::size_t>(got) : 0};
    if (velmora::has_jpeg_signature(bytes))
        return signature::jpeg;
    if (velmora::has_png_signature(bytes))
        return signature::png;
    return velmora_scrub_format(bytes.data(), bytes.size()) != nullptr ? signature::other : signature::none;
}

// Opens the path only to learn the fault and drops the reader at once. An empty or an oversized
// file is not one the system refused, so both give the empty string, just as a successful open
// does.
std::string why_unreadable(const std::string &path)
{
    io_result why;
    if (velmora::byte_reader::open(path.c_str(), &why) || why.what == fault::empty ||
        why.what == fault::too_large)
        return {};
    return source_reason(why, true);
}

std::string exception_message(const std::exception &error, const std::string &subject)
{
    std::string named = subject;
    std::string reason;
    // The order of the casts matters: filesystem_error derives from system_error, so asked second
    // it would never be reached and its path would be lost. That path, when there is one, takes
    // the place of `subject`, as it names the file that actually failed.
    if (const auto *file_error = dynamic_cast<const std::filesystem::filesystem_error *>(&error)) {
        if (!file_error->path1().empty())
            named = file_error->path1().string();
        reason = file_error->code().message();
    } else if (const auto *system_error = dynamic_cast<const std::system_error *>(&error)) {
        reason = system_error->code().message();
    } else if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr) {
        reason = "out of memory";
    } else {
        reason = error.what();
    }
    return named.empty() ? reason : named + ": " + reason;
}

std::string source_reason(const io_result &failure, bool png_accepted)
{
    switch (failure.what) {
    case fault::source:
        return failure.error == EISDIR ? "is a directory" : errno_text(failure.error);
    case fault::not_regular:
        return "not a regular file";
    case fault::empty:
        return "empty file";
    case fault::too_large:
        return "larger than 64 MiB";
    case fault::unrecognised:
        return png_accepted ? "not a JPEG or PNG file" : "not a JPEG file";
    case fault::malformed:
        return "damaged JPEG data, the copy broke off";
    case fault::changed:
        return "changed while it was read";
    case fault::replaced:
        return walk_error_text(failure.error == ELOOP ? REPLACED_BY_LINK : REPLACED_ENTRY);
    case fault::none:
    // Faults of the writing side have no wording here, because copy_failure answers them before it
    // asks for a source's reason.
    case fault::unwritable:
    case fault::destination:
        break;
    }
    return "cannot be read";
}

namespace {

// The folder a copy at `destination` is made in: "." for a bare name.
std::string folder_of(const std::string &destination)
{
    const std::size_t slash = destination.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // Drops the whole run of slashes before the last name: "out//a.jpg" gives "out". When nothing
    // but slashes stands before the name, as in "/a.jpg", the folder is the root.
    const std::size_t end = destination.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : destination.substr(0, end + 1);
}

// When a copy could not be created because of its folder (one that is
// missing, or that the user may not write), the message that names that
// folder; empty when the file's own name is to blame.
std::string folder_failure(const std::string &destination, int error)
{
    // Only these errors can come from the folder. Any other, such as EEXIST or NOT_REGULAR_THERE,
    // concerns the name itself and is left to copy_failure.
    if (error != EACCES && error != EPERM && error != EROFS && error != ENOENT && error != ENOTDIR)
        return {};
    const std::string folder = folder_of(destination);
    const std::string made = " (the folder of " + destination + ")";
    // For "out/sub/a.jpg" with "out/sub" missing, this gives "out/sub: no such directory (the
    // folder of out/sub/a.jpg)".
    if (::access(folder.c_str(), F_OK) != 0)
        return folder + ": " + (errno == ENOENT ? std::string("no such directory") : errno_text(errno)) +
               made;
    // Creating a file needs both write and search permission on its folder. AT_EACCESS asks for
    // the effective user, as opening a file does, where plain access would ask for the real one.
    if (error != ENOENT && error != ENOTDIR &&
        ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return folder + ": cannot write: " + errno_text(errno) + made;
    return {};
}

} // namespace

// Tests run from the most specific to the most general. The folder is asked about first, since a
// missing or locked folder would otherwise be reported as a fault of the file. NOT_REGULAR_THERE
// is the tool's own negative number and no errno, so it must be caught before the general branch
// passes the error to errno_text.
std::string copy_failure(const io_result &failure, const std::string &source, const std::string &destination)
{
    if (failure.what == fault::unwritable) {
        if (std::string folder = folder_failure(destination, failure.error); !folder.empty())
            return folder;
    }
    if ((failure.what == fault::unwritable || failure.what == fault::destination) && failure.error == EEXIST)
        return destination + ": already exists (--force replaces it)";
    if (failure.what == fault::unwritable && failure.error == NOT_REGULAR_THERE)
        return destination +
               ": not a regular file, not written (a copy goes to a new name, or over a regular "
               "file with --force)";
    if (failure.what == fault::unwritable)
        return destination + ": " +
               (failure.error == EISDIR ? std::string("is a directory")
                                        : "cannot write: " + errno_text(failure.error));
    if (failure.what == fault::destination)
        return destination + ": " + errno_text(failure.error);
    return source + ": " + source_reason(failure, true);
}

namespace {

// `write`, then the times a copy is to have.
io_result write_with_times(int fd, const struct timespec *times, velmora::copy_writer write)
{
    // Times are set after the last write, because writing would move the modification time again.
    // A failure to set them fails the copy like any other destination error.
    const io_result written = write(fd);
    if (written && times != nullptr && ::futimens(fd, times) != 0)
        return velmora::destination_error(errno);
    return written;
}

} // namespace

// Names that stand for a descriptor are settled first, so that they are never opened as files.
// Then the open decides: ENOENT leads to a new file, a regular file is replaced or refused
// according to `options.replace`, and anything else that opened is written into directly.
io_result write_copy(const std::string &destination, const copy_options &options, velmora::copy_writer write)
{
    if (destination == STANDARD_OUTPUT)
        return write_to_alias(STDOUT_FILENO, write);
    if (const int alias = descriptor_alias(destination); alias >= 0)
        return write_to_alias(alias, write);
    const auto timed = [&](int fd) { return write_with_times(fd, options.times, write); };
    velmora::open_destination out;
    const io_result opened = velmora::open_for_writing(destination.c_str(), false, out);
    if (opened.what == fault::unwritable && opened.error == ENOENT) {
        const io_result created = velmora::create_file(destination.c_str(), options.permissions, timed,
                                                       &g_temp_files, options.later);
        // The name was taken after all: by a link to nowhere, which is not to
        // be written through, or by a file that appeared meanwhile. Asked
        // only then, since each question about a name waits while other
        // threads create files in its directory.
        struct stat status {};
        // Opening a link to nowhere gives ENOENT, yet creating the file gives EEXIST because the
        // link holds the name. Reporting ENOENT keeps copy_failure from saying that --force would
        // replace it.
        if (created.error == EEXIST && ::lstat(destination.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return velmora::unwritable_error(ENOENT);
        return created;
    }
    if (!opened)
        return opened;
    if (S_ISREG(out.status.st_mode)) {
        if (!options.replace)
            return velmora::unwritable_error(EEXIST);
        return velmora::replace_file(destination.c_str(), out.fd.get(), timed, &g_temp_files, options.later);
    }
    // A pipe or a device gets the plain writer, without the times, and `options.replace` is not
    // asked.
    const io_result written = write(out.fd.get());
    if (!written)
        return written;
    // An error of a delayed write may only show on close, so the result is checked here. Releasing
    // the descriptor first keeps its owner from closing the same number a second time.
    return ::close(out.fd.release()) == 0 ? io_result{} : velmora::destination_error(errno);
}

io_result write_copy_at(const folder &directory, const std::string &name, const copy_options &options,
                        velmora::copy_writer write)
{
    const auto timed = [&](int fd) { return write_with_times(fd, options.times, write); };
    const int dir = directory.fd.get();
    struct stat found {};
    // Looks at the name itself and not through a link, so a link counts as something that holds
    // the name, even when it leads nowhere.
    if (::fstatat(dir, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return velmora::unwritable_error(errno);
        const io_result created = velmora::create_file_at(dir, name.c_str(), options.permissions, timed,
                                                          &g_temp_files, options.later);
        // A file that took the name meanwhile is kept, and so said.
        return created.error == EEXIST ? velmora::unwritable_error(EEXIST) : created;
    }
    // Directories and special files are refused before `options.replace` is looked at, so
    // replacing applies to regular files and links only. EISDIR is kept apart because copy_failure
    // has its own words for it.
    if (S_ISDIR(found.st_mode))
        return velmora::unwritable_error(EISDIR);
    if (!S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode))
        return velmora::unwritable_error(NOT_REGULAR_THERE);
    if (!options.replace)
        return velmora::unwritable_error(EEXIST);
    return velmora::supersede_file_at(dir, name.c_str(), found, options.permissions, timed, &g_temp_files,
                                      options.later);
}

// Takes only the times and the sync set from `options`; `permissions` and `replace` have no effect
// here, since the call itself means replacing.
io_result replace_source(const input &file, int source, const copy_options &options,
                         velmora::copy_writer write)
{
    const auto timed = [&](int fd) { return write_with_times(fd, options.times, write); };
    // A link the walk followed leads out of its folder; its target is found
    // by name and checked against the file that was read.
    if (file.directory && !file.followed)
        return velmora::replace_file_at(file.directory->fd.get(), std::string(file.name()).c_str(), source,
                                        timed, &g_temp_files, options.later);
    return velmora::replace_file(file.path.c_str(), source, timed, &g_temp_files, options.later);
}

// An error from create_directories does not end the attempt: what counts is whether the folder can
// be opened, and the earlier error only serves to explain a failed open. Unlike the folders below
// it, this one may be reached through a link. On failure `root_` stays null, so error() must be
// checked before id() or folder_for() is used.
output_tree::output_tree(const std::string &path) : path_(path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    velmora::file_descriptor fd{
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        const int why = errno;
        error_ = path + ": cannot create directory: " +
                 (error            ? error.message()
                  : why == ENOTDIR ? std::string("not a directory")
                                   : errno_text(why));
        return;
    }
    root_ = std::make_shared<const folder>(folder{std::move(fd), id_of(status)});
}

folder_ref output_tree::folder_for(std::string_view relative, std::string &problem)
{
    // Held for the whole call, system calls included, since threads share `made_` and would
    // otherwise make and open the same folder side by side.
    const std::lock_guard<std::mutex> held(lock_);
    folder_ref at = root_;
    std::size_t end = 0;
    // From the deepest folder already made, one name at a time.
    for (std::size_t slash = relative.size(); slash != std::string_view::npos && slash > 0;
         slash = relative.rfind('/', slash - 1)) {
        const auto found = made_.find(std::string(relative.substr(0, slash)));
        if (found != made_.end()) {
            at = found->second;
            end = slash;
            break;
        }
    }
    while (end < relative.size()) {
        const std::size_t start = end == 0 ? 0 : end + 1;
        end = std::min(relative.find('/', start), relative.size());
        const std::string name(relative.substr(start, end - start));
        if (name.empty() || name == ".")
            continue;
        // A parent step would lead out of the folder whose descriptor is held, so it is refused
        // even where the path as a whole would stay inside, as in "a/../b".
        if (name == "..") {
            problem = joined(path_, relative) + ": outside the output directory";
            return nullptr;
        }
        const std::string shown = joined(path_, relative.substr(0, end));
        // EEXIST is no failure yet, as the folder may come from an earlier run. Whether the name
        // really holds a directory is settled by the open that follows, whose O_NOFOLLOW and
        // O_DIRECTORY turn away links and files.
        if (::mkdirat(at->fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            problem = shown + ": cannot create directory: " + errno_text(errno);
            return nullptr;
        }
        velmora::file_descriptor fd{::openat(at->fd.get(), name.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0) {
            problem =
                shown + ": " +
                (errno == ELOOP || errno == ENOTDIR ? std::string("not a directory (a symbolic link or a "
                                                                  "file is there), nothing written below it")
                                                    : "cannot open directory: " + errno_text(errno));
            return nullptr;
        }
        at = std::make_shared<const folder>(folder{std::move(fd), id_of(status)});
        // A run keeps open the folders it is likely to write again, not all.
        if (made_.size() >= KEPT_FOLDERS)
            made_.clear();
        made_.emplace(std::string(relative.substr(0, end)), at);
    }
    return at;
}

} // namespace tool
