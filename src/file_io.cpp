/*
 * Opens regular files within a size limit and serves ranges of them from one movable window in
 * memory. Each opened or adopted descriptor passes through sized, whose stat fixes the size that
 * later range checks rely on. A byte_reader over a byte_span has no descriptor, and its methods
 * test file_ to tell the two kinds apart. bytes returns a view into the window, and fill may move
 * or replace that window, so a view from a file holds only until the next call that has to fill.
 * As bytes can only answer nothing, the cause of a failed read is kept in read_failure_.
 */
#include "file_io.h"

#include "file_copy.h"
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace {

struct sized_file {
    file_descriptor file;
    struct stat status {};
};

io_result refusal(io_result *why, io_result reason)
{
    if (why != nullptr)
        *why = reason;
    return reason;
}

// The size and kind of the open file `fd`, or nothing when it is not a
// regular file, is empty or is larger than `limit`.
std::optional<sized_file> sized(file_descriptor fd, io_result *why, const struct stat *known = nullptr,
                                std::uint64_t limit = FILE_SIZE_LIMIT)
{
    // Takes the descriptor over at once, so each refusal below closes it on return if it is owned.
    sized_file opened{std::move(fd), {}};
    if (known != nullptr)
        opened.status = *known;
    else if (!opened.file || ::fstat(opened.file.get(), &opened.status) != 0) {
        // For a descriptor that never opened, fstat is skipped and errno still holds the error of
        // the open itself.
        refusal(why, source_error(errno));
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(opened.status.st_size);
    fault refused = fault::none;
    // The kind is tested before the size: a pipe usually reports size 0 and would otherwise be
    // called empty. A negative size, huge once cast, is caught as empty before the limit is
    // compared.
    if (!S_ISREG(opened.status.st_mode))
        refused = fault::not_regular;
    else if (opened.status.st_size <= 0)
        refused = fault::empty;
    else if (size > limit)
        refused = fault::too_large;
    if (refused != fault::none) {
        refusal(why, {refused, 0});
        return std::nullopt;
    }
    return opened;
}

// Opens `path` for reading and tells its size, by sized's rules.
// Non-blocking, so that a pipe without a writer cannot hold the call in
// open; for a regular file the flag changes nothing.
std::optional<sized_file> open_sized(const char *path, io_result *why, std::uint64_t limit = FILE_SIZE_LIMIT)
{
    if (path == nullptr) {
        refusal(why, source_error(EFAULT));
        return std::nullopt;
    }
    return sized(file_descriptor{open_for_reading(AT_FDCWD, path, 0)}, why, nullptr, limit);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

int open_for_reading(int directory, const char *name, int flags)
{
    // On failure this returns -1 with errno set, which sized reports. O_NOCTTY keeps a terminal
    // opened by name from becoming the controlling one.
    return ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
}

file_descriptor &file_descriptor::operator=(file_descriptor &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0 && owned_)
            ::close(fd_);
        // The source is left at -1, so its destructor closes nothing. A descriptor that is not
        // owned stays unowned after the move, and neither side closes it.
        fd_ = std::exchange(other.fd_, -1);
        owned_ = std::exchange(other.owned_, true);
    }
    return *this;
}

file_descriptor::~file_descriptor()
{
    if (fd_ >= 0 && owned_)
        ::close(fd_);
}

std::optional<loaded_file> read_file(const char *path)
{
    auto opened = open_sized(path, nullptr);
    if (!opened)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(opened->status.st_size);
    loaded_file loaded{std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]), 0};
    // A file that shrank since its size was taken fails here; bytes added since then are not read.
    if (!loaded.data || !read_exactly(opened->file.get(), loaded.data.get(), 0, size))
        return std::nullopt;
    loaded.length = size;
    return loaded;
}

byte_reader::byte_reader(byte_span whole) : size_(whole.size()), whole_(whole) {}

std::optional<byte_reader> byte_reader::open(const char *path, io_result *why, std::uint64_t limit)
{
    auto opened = open_sized(path, why, limit);
    if (!opened)
        return std::nullopt;
    return byte_reader(std::move(opened->file), opened->status);
}

std::optional<byte_reader> byte_reader::adopt(file_descriptor fd, io_result *why, const struct stat *status,
                                              std::uint64_t limit)
{
    auto opened = sized(std::move(fd), why, status, limit);
    if (!opened)
        return std::nullopt;
    return byte_reader(std::move(opened->file), opened->status);
}

io_result byte_reader::read_whole(std::uint8_t *to)
{
    if (!file_) {
        std::copy(whole_.begin(), whole_.end(), to);
        return {};
    }
    // Bytes already in a window that starts at 0 are not read again. With 4,096 of 10,000 bytes
    // held, those are copied and 5,904 are read from offset 4,096. The caller's buffer must have
    // room for size_ bytes.
    const std::uint64_t kept = held(0);
    std::copy_n(window_.get(), kept, to);
    const io_result read = read_exactly(file_.get(), to + kept, kept, size_ - kept);
    if (!read)
        read_failure_ = read;
    return read;
}

bool byte_reader::status(struct stat &out) const
{
    if (!file_)
        return false;
    out = status_;
    return true;
}

// Compares size, modification time and change time with those of the opening. The change time also
// shows a rewrite whose modification time was set back. A failed fstat counts as a change, and a
// reader over memory is unchanged by definition.
bool byte_reader::unchanged() const
{
    struct stat now {};
    if (!file_)
        return true;
    return ::fstat(file_.get(), &now) == 0 && now.st_size == status_.st_size &&
           same_time(now.st_mtim, status_.st_mtim) && same_time(now.st_ctim, status_.st_ctim);
}

void byte_reader::set_read_ahead(std::uint64_t n)
{
    // The cap keeps fill's window within READ_WINDOW_SIZE, as fill takes the larger of this and
    // the request.
    read_ahead_ = std::min(n, READ_WINDOW_SIZE);
}

// How many bytes from pos on are in memory without a gap. For a window at 100 of length 50,
// held(120) is 30 and held(150) is 0.
std::uint64_t byte_reader::held(std::uint64_t pos) const
{
    if (!file_)
        return pos <= size_ ? size_ - pos : 0;
    if (pos < window_pos_ || pos - window_pos_ >= window_length_)
        return 0;
    return window_length_ - (pos - window_pos_);
}

std::optional<byte_span> byte_reader::bytes(std::uint64_t pos, std::uint64_t n)
{
    if (!fits(size_, pos, n))
        return std::nullopt;
    if (!file_)
        return whole_.subspan(pos, n);
    if (n > READ_WINDOW_SIZE)
        return std::nullopt;
    // The first test must come first: for a pos before the window the unsigned difference would
    // wrap.
    const bool in_window = pos >= window_pos_ && fits(window_length_, pos - window_pos_, n);
    if (!in_window && !fill(pos, n))
        return std::nullopt;
    return byte_span{window_.get() + (pos - window_pos_), static_cast<std::size_t>(n)};
}

bool byte_reader::fill(std::uint64_t pos, std::uint64_t n)
{
    // What the window holds from pos on stays, moved to its front, so that
    // no byte is read twice.
    const std::uint64_t offset = pos - window_pos_;
    // n is at most READ_WINDOW_SIZE and lies within the file, and so does
    // the length; the window grows only as far as a read needs.
    const std::uint64_t length = std::min(size_ - pos, std::max(n, read_ahead_));
    // Nothing is kept when pos lies outside the window, and offset, which wraps for a pos before
    // it, then goes unused. For a window of 4,096 bytes at 0, a request at 4,000 with length 4,096
    // keeps 96 bytes and reads 4,000 more at 4,096.
    const std::uint64_t kept = std::min(held(pos), length);
    // Emptied until the read succeeds, so that after a failure no half-filled window passes for
    // file content.
    window_length_ = 0;
    if (length > window_capacity_) {
        // The old window goes as soon as what it keeps is moved.
        std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[length]);
        if (!grown) {
            // Capacity goes to zero together with the buffer, so a later, smaller request
            // allocates anew.
            window_.reset();
            window_capacity_ = 0;
            read_failure_ = source_error(ENOMEM);
            return false;
        }
        if (kept > 0)
            std::copy_n(window_.get() + offset, kept, grown.get());
        window_ = std::move(grown);
        window_capacity_ = length;
    } else if (kept > 0) {
        std::memmove(window_.get(), window_.get() + offset, kept);
    }
    if (const io_result read = read_exactly(file_.get(), window_.get() + kept, pos + kept, length - kept);
        !read) {
        read_failure_ = read;
        return false;
    }
    window_pos_ = pos;
    window_length_ = length;
    return true;
}

std::span<std::uint8_t> byte_reader::writable(std::uint64_t pos, std::uint64_t n)
{
    // Edits are allowed only while the window holds the whole file. Any range then lies within it,
    // so no later fill can discard them, and they change memory, not the file.
    if (!file_ || window_pos_ != 0 || window_length_ != size_ || !fits(size_, pos, n))
        return {};
    return {window_.get() + pos, static_cast<std::size_t>(n)};
}

io_result byte_reader::copy_to(output_file &out, std::uint64_t pos, std::uint64_t n)
{
    if (!fits(size_, pos, n))
        return {fault::malformed, 0};
    // A range longer than the window goes straight from the descriptor. It cannot miss edits made
    // through writable, since those need a file that fits the window.
    if (file_ && n > READ_WINDOW_SIZE)
        return out.copy_from(file_.get(), pos, n);
    const auto piece = bytes(pos, n);
    // The range and its length were checked above, so only a failed fill leads here, and fill has
    // set the cause.
    if (!piece)
        return read_failure_;
    // Memory that holds the whole file is never read into again.
    return held(0) == size_ ? out.lend(*piece) : out.write(*piece);
}

std::optional<byte_span> read_signature_bytes(byte_reader &file)
{
    // A file shorter than the signature gives the bytes it has; asking for the full length would
    // fail the range check.
    return file.bytes(0, std::min<std::uint64_t>(file.size(), sizeof PNG_SIGNATURE));
}

bool has_jpeg_signature(byte_span bytes)
{
    return begins_with(bytes, JPEG_SIGNATURE);
}

bool has_png_signature(byte_span bytes)
{
    return begins_with(bytes, PNG_SIGNATURE);
}

} // namespace velmora
