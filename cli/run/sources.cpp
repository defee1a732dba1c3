/*
 * Opens the input a command reads in one of three ways: through its folder's descriptor for a
 * walked file, by path for a named one, or over the bytes of standard input read beforehand.
 * Failures travel as an io_result, which tests true when nothing went wrong. The reader that
 * results can then have its signature recognised or be loaded whole.
 */
#include "sources.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

namespace tool {
namespace {

constexpr std::size_t READ_PIECE = 64 << 10;

} // namespace

standard_input read_standard_input()
{
    standard_input in;
    for (;;) {
        const std::size_t used = in.bytes.size();
        // An input of exactly the limit passes and one byte more fails. Checking before each read
        // keeps the buffer from passing the limit by more than one piece.
        if (used > velmora::FILE_SIZE_LIMIT) {
            in.failure = {velmora::fault::too_large, 0};
            break;
        }
        in.bytes.resize(used + READ_PIECE);
        const ssize_t got = ::read(STDIN_FILENO, in.bytes.data() + used, READ_PIECE);
        // The zero-filled tail must go before the retry, or it would count as input.
        if (got < 0 && errno == EINTR) {
            in.bytes.resize(used);
            continue;
        }
        in.bytes.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0)
            in.failure = velmora::source_error(errno);
        if (got <= 0)
            break;
    }
    if (in.failure && in.bytes.empty())
        in.failure = {velmora::fault::empty, 0};
    // Bytes that came before a failure are dropped, so that a cut-off input is not taken for a
    // whole one.
    if (!in.failure)
        in.bytes.clear();
    return in;
}

velmora::file_descriptor open_walked(const input &file, int access, velmora::io_result &why,
                                     struct stat *taken)
{
    const std::string name(file.name());
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (file.followed ? 0 : O_NOFOLLOW);
    velmora::file_descriptor fd{::openat(file.directory->fd.get(), name.c_str(), access | flags)};
    struct stat own {};
    struct stat &status = taken != nullptr ? *taken : own;
    // Under O_NOFOLLOW, ELOOP tells that the name is now a link, so it is reported as replaced and
    // not as a plain open error.
    if (!fd) {
        why = errno == ELOOP && !file.followed ? velmora::io_result{velmora::fault::replaced, ELOOP}
                                               : velmora::source_error(errno);
        return fd;
    }
    if (::fstat(fd.get(), &status) != 0) {
        why = velmora::source_error(errno);
        return velmora::file_descriptor{};
    }
    // A file on another device than its folder is a mount point, which the
    // folder names by the inode below it.
    const bool listed = status.st_ino == file.id.inode && status.st_dev == file.id.device;
    // A mismatch passes only on another device in a walk that does not follow links. On the same
    // device, inode 41 where 40 was listed is a replacement.
    if (!listed && (file.followed || status.st_dev == file.id.device)) {
        why = {velmora::fault::replaced, 0};
        return velmora::file_descriptor{};
    }
    return fd;
}

// The engine reads what it streams at any size and refuses, with that
// cause, what it would have to load whole above its limit.
constexpr std::uint64_t ANY_SIZE = std::numeric_limits<std::uint64_t>::max();

std::optional<velmora::byte_reader> open_source(const input &file, const standard_input &in,
                                                velmora::io_result &why)
{
    if (file.directory) {
        struct stat status {};
        velmora::file_descriptor fd = open_walked(file, O_RDONLY, why, &status);
        return fd ? velmora::byte_reader::adopt(std::move(fd), &why, &status, ANY_SIZE) : std::nullopt;
    }
    if (!file.standard_input)
        return velmora::byte_reader::open(file.path.c_str(), &why, ANY_SIZE);
    if (!in.failure) {
        why = in.failure;
        return std::nullopt;
    }
    return velmora::byte_reader(velmora::byte_span{in.bytes.data(), in.bytes.size()});
}

velmora::io_result recognise_jpeg_or_png(velmora::byte_reader &file, bool &jpeg)
{
    const auto head = velmora::read_signature_bytes(file);
    // No signature bytes without a read failure means the content is at fault, not the reading.
    // `jpeg` is left as it was in either case.
    if (!head)
        return file.read_failure() ? velmora::io_result{velmora::fault::unrecognised, 0}
                                   : file.read_failure();
    jpeg = velmora::has_jpeg_signature(*head);
    if (!jpeg && !velmora::has_png_signature(*head))
        return {velmora::fault::unrecognised, 0};
    return {};
}

std::optional<velmora::loaded_file> load_whole(velmora::byte_reader &file)
{
    const auto size = static_cast<std::size_t>(file.size());
    // A failed allocation gives null here instead of throwing, and `length` stays 0 until the
    // whole read has succeeded.
    velmora::loaded_file loaded{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), 0};
    if (!loaded.data || !file.read_whole(loaded.data.get()))
        return std::nullopt;
    loaded.length = size;
    return loaded;
}

} // namespace tool
