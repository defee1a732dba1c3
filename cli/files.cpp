/*
 * Checks whether a path can serve as a source, and writes results so that a regular destination
 * changes only once its new content is complete. The source checks run from file type and
 * readability through size to the leading bytes, and answer with a reason, empty meaning success.
 * Writing goes through a temporary file in the destination's own directory, which is renamed over
 * the target at the end or removed on failure.
 */
#include "files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tool {
namespace {

constexpr unsigned char JPEG_SIGNATURE[] = {0xFF, 0xD8};
constexpr unsigned char PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int TEMP_NAME_ATTEMPTS = 100;
// Leaves room within the system's name limit for what a temporary name adds.
constexpr std::size_t TEMP_STEM_LIMIT = 200;
constexpr mode_t NEW_FILE_MODE = 0666; // narrowed by the umask
// Keeps the set-user-ID, set-group-ID and sticky bits but drops the file type from st_mode:
// 0100644 becomes 0644.
constexpr mode_t PERMISSION_BITS = 07777;

std::string errno_text(int error)
{
    return std::generic_category().message(error);
}

template <std::size_t N>
bool starts_with(const unsigned char *head, std::size_t size, const unsigned char (&sig)[N])
{
    // The size test comes first, so a file shorter than the signature never has unread bytes of
    // `head` compared.
    return size >= N && std::equal(std::begin(sig), std::end(sig), head);
}

// Creates an empty file with a name of its own in the directory of `target`.
std::string create_temp_beside(const fs::path &target, std::string &temp)
{
    // Shared by all threads of the process, while the process ID in the name separates concurrent
    // runs. For photo.jpg, process 41 and count 0 the name is .photo.jpg.41-0.tmp.
    static std::atomic<unsigned> counter{0};
    const std::string stem = target.filename().string().substr(0, TEMP_STEM_LIMIT);
    const std::string tag = "." + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        temp = (target.parent_path() / ("." + stem + tag + std::to_string(counter++) + ".tmp")).string();
        // O_EXCL makes creation fail on a name already taken, so no existing file is opened or
        // truncated; only that failure leads to another attempt.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (errno != EEXIST)
            return errno_text(errno);
    }
    return "no free temporary file name";
}

bool flushed_to_disk(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Gives the finished temporary file the place, permissions and owner of the file it replaces.
std::string move_into_place(const std::string &temp, const fs::path &target, const std::string &shown)
{
    struct stat old {};
    // Without an existing target this block is skipped: the new file keeps its umask-narrowed mode
    // and is not synced here.
    if (::stat(target.c_str(), &old) == 0) {
        // The owner is set before the mode because chown can clear the set-user-ID and
        // set-group-ID bits, which the chmod then restores.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // Only root can hand a file to another owner; anyone else keeps it.
            [[maybe_unused]] const int ignored = ::chown(temp.c_str(), old.st_uid, old.st_gid);
        }
        ::chmod(temp.c_str(), old.st_mode & PERMISSION_BITS);
        // The old content goes for good: the new one must be on disk first.
        if (!flushed_to_disk(temp))
            return shown + ": cannot write: " + errno_text(errno);
    }
    // Both names lie in one directory, so the rename stays within a file system and readers see
    // either the old file or the whole new one.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return shown + ": cannot replace: " + errno_text(errno);
    return {};
}

} // namespace

signature file_signature(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return signature::none;
    // Sized for the longer signature; a shorter file just yields a smaller `got`.
    unsigned char head[sizeof PNG_SIGNATURE];
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (starts_with(head, got, JPEG_SIGNATURE))
        return signature::jpeg;
    if (starts_with(head, got, PNG_SIGNATURE))
        return signature::png;
    return signature::none;
}

std::string why_unreadable(const std::string &path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error)
        return error.message();
    // Types are ruled out before opening, since fopen can succeed on a directory and would wait on
    // a pipe that has no writer.
    if (fs::is_directory(status))
        return "is a directory";
    if (!fs::is_regular_file(status))
        return "not a regular file";
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return errno_text(errno);
    std::fclose(file);
    return {};
}

std::string why_unusable(const std::string &path, bool png_accepted)
{
    if (std::string reason = why_unreadable(path); !reason.empty())
        return reason;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error)
        return error.message();
    if (size == 0)
        return "empty file";
    // A file of exactly the limit is still accepted.
    if (size > FILE_SIZE_LIMIT)
        return "larger than 64 MiB";
    const signature found = file_signature(path);
    if (found == signature::jpeg || (png_accepted && found == signature::png))
        return {};
    return png_accepted ? "not a JPEG or PNG file" : "not a JPEG file";
}

// `write` receives the path to fill and returns an empty string on success. If it fails, a regular
// destination keeps its old content.
std::string write_replacing(const std::string &destination,
                            const std::function<std::string(const std::string &)> &write)
{
    std::error_code error;
    const fs::file_status status = fs::status(destination, error);
    const bool exists = fs::exists(status);
    if (fs::is_directory(status))
        return destination + ": is a directory";
    // A pipe or device must be written where it stands, as a rename would put a regular file in
    // its place.
    if (exists && !fs::is_regular_file(status))
        return write(destination);
    // `status` follows links, so a link to a missing target counts as not existing; without this
    // test the rename would replace the link itself.
    if (!exists && fs::is_symlink(fs::symlink_status(destination, error)))
        return destination + ": dangling symbolic link";
    // Resolving links makes the rename replace the file a link points to and leaves the link
    // intact. `error` counts only when the file exists, as for a new one it can still hold the
    // lookup's not-found result.
    const fs::path target = exists ? fs::canonical(destination, error) : fs::path(destination);
    if (exists && error)
        return destination + ": " + error.message();

    std::string temp;
    if (std::string reason = create_temp_beside(target, temp); !reason.empty())
        return destination + ": cannot write: " + reason;
    std::string failure = write(temp);
    if (failure.empty())
        failure = move_into_place(temp, target, destination);
    // Reached after a failed write or a failed move; after a successful rename the temporary name
    // is already gone.
    if (!failure.empty())
        ::unlink(temp.c_str());
    return failure;
}

} // namespace tool
