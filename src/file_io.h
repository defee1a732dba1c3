// Loading files, whole or piece by piece, and recognising the two containers
// by signature.
#pragma once

#include "bytes.h"
#include "io_result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <sys/stat.h>

namespace velmora {

// Files above this size are refused by every call that loads them.
inline constexpr std::uint64_t FILE_SIZE_LIMIT = 64ull << 20;

inline constexpr std::uint8_t JPEG_SIGNATURE[] = {0xFF, 0xD8};
inline constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// One heap block holding exactly the bytes of a file.
struct loaded_file {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t length = 0;

    byte_span bytes() const { return {data.get(), static_cast<std::size_t>(length)}; }
};

// The whole file, or nothing when it cannot be opened, is not a regular
// file, is empty, is larger than FILE_SIZE_LIMIT, its size cannot be told, or
// it cannot be read whole. The file is closed on every path.
std::optional<loaded_file> read_file(const char *path);

// An open file descriptor, closed when it goes; -1 when there is none.
class file_descriptor {
  public:
    file_descriptor() = default;
    explicit file_descriptor(int fd) : fd_(fd) {}
    // A caller's descriptor, used for as long as this lives and never closed.
    static file_descriptor borrow(int fd)
    {
        file_descriptor borrowed(fd);
        borrowed.owned_ = false;
        return borrowed;
    }
    file_descriptor(file_descriptor &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, true))
    {
    }
    file_descriptor &operator=(file_descriptor &&other) noexcept;
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    ~file_descriptor();

    int get() const { return fd_; }
    // Hands the descriptor over, for a close whose result matters.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    bool owned_ = true;
};

// Opens `name` below `directory` (AT_FDCWD for a path) for reading, never
// waiting on a pipe and never taking a terminal; `flags` adds to that, such
// as O_NOFOLLOW. The descriptor, or -1 with errno.
int open_for_reading(int directory, const char *name, int flags);

// The largest piece a byte_reader hands out at once: a whole JPEG segment,
// marker included (65,537 bytes), fits.
inline constexpr std::uint64_t READ_WINDOW_SIZE = 72 << 10;

class output_file;

// Unless set otherwise, a read from the file takes at least this much, which
// usually holds a JPEG's markers and its whole EXIF segment.
inline constexpr std::uint64_t READ_AHEAD = 16 << 10;

// The bytes of a file, either all in memory or read from the open file only
// where they are asked for, through one window of at most READ_WINDOW_SIZE
// bytes. The file keeps the size it had when it was opened: a read that finds
// fewer bytes than that fails.
class byte_reader {
  public:
    // Over bytes that are all in memory; nothing is read or copied.
    explicit byte_reader(byte_span whole);

    // Opens `path` by read_file's rules (refused when it cannot be opened, is
    // not a regular file, is empty, is larger than FILE_SIZE_LIMIT or its
    // size cannot be told) and reads nothing yet. Opening never blocks, not
    // even on a pipe. `why` gets the reason of a refusal. A pass that reads
    // the file piece by piece may raise `limit`.
    static std::optional<byte_reader> open(const char *path, io_result *why = nullptr,
                                           std::uint64_t limit = FILE_SIZE_LIMIT);

    // As open, over a file the caller opened for reading, whose status it
    // may just have taken; the file is closed on refusal.
    static std::optional<byte_reader> adopt(file_descriptor fd, io_result *why = nullptr,
                                            const struct stat *status = nullptr,
                                            std::uint64_t limit = FILE_SIZE_LIMIT);

    std::uint64_t size() const { return size_; }

    // The open file's descriptor, -1 when all is in memory.
    int descriptor() const { return file_.get(); }

    // The status the file had when it was opened; false when all is in memory.
    bool status(struct stat &out) const;

    // Whether the file still has the size and the modification and change
    // times it was opened with: a file rewritten while it was copied fails.
    // True when all is in memory.
    bool unchanged() const;

    // Why the last read from the file failed: the system's error, or a file
    // that has become shorter. None when no read failed.
    io_result read_failure() const { return read_failure_; }

    // Each read from the file takes at least this many bytes where the file
    // has them (at most READ_WINDOW_SIZE).
    void set_read_ahead(std::uint64_t n);

    // How many bytes from pos on are in memory, so that bytes() hands them
    // out without reading.
    std::uint64_t held(std::uint64_t pos) const;

    // The n bytes at pos, valid until the next call. Nothing when they do not
    // lie within the file, n is above READ_WINDOW_SIZE, or the read fails.
    std::optional<byte_span> bytes(std::uint64_t pos, std::uint64_t n);

    // The n bytes at pos for the caller to change, when the whole file lies
    // in the reader's own memory, read from its descriptor: a pass that
    // rewrites a few bytes does so where they lie, and the file still goes
    // out in one piece. Empty otherwise. Later reads see the change.
    std::span<std::uint8_t> writable(std::uint64_t pos, std::uint64_t n);

    // Writes the n bytes at pos to `out`. Pieces too large for the window go
    // from file to file in the kernel, after `out` is flushed. When the whole
    // file is in memory the bytes are lent to `out`, not copied: they stay
    // as they are for as long as the reader lives.
    io_result copy_to(output_file &out, std::uint64_t pos, std::uint64_t n);

    // Copies the whole file to `to`, which has room for size() bytes: what
    // the window holds from the start is copied, the rest read straight
    // there.
    io_result read_whole(std::uint8_t *to);

  private:
    byte_reader(file_descriptor file, const struct stat &status)
        : file_(std::move(file)), size_(static_cast<std::uint64_t>(status.st_size)), status_(status)
    {
    }
    bool fill(std::uint64_t pos, std::uint64_t n);

    file_descriptor file_; // none when all is in memory
    std::uint64_t size_ = 0;
    struct stat status_ {};
    io_result read_failure_;
    byte_span whole_;
    std::uint64_t read_ahead_ = READ_AHEAD;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t window_capacity_ = 0;
    std::uint64_t window_pos_ = 0;
    std::uint64_t window_length_ = 0;
};

// The first bytes of the file, as many as the signature tests look at.
std::optional<byte_span> read_signature_bytes(byte_reader &file);

bool has_jpeg_signature(byte_span bytes);
bool has_png_signature(byte_span bytes);

} // namespace velmora
