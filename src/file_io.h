// Loading files, whole or piece by piece, and recognising the two containers
// by signature.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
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

// The whole file, or nothing when it cannot be opened, is empty, is larger
// than FILE_SIZE_LIMIT, its size cannot be told, or it cannot be read whole.
// The file is closed on every path.
std::optional<loaded_file> read_file(const char *path);

// An open file descriptor, closed when it goes; -1 when there is none.
class file_descriptor {
  public:
    file_descriptor() = default;
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(file_descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    file_descriptor &operator=(file_descriptor &&other) noexcept;
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    ~file_descriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The largest piece a byte_reader hands out at once: a whole JPEG segment,
// marker included (65,537 bytes), fits.
inline constexpr std::uint64_t READ_WINDOW_SIZE = 72 << 10;

// The stream buffer a copy's destination gets. copy_to writes pieces of at
// least this size straight to the descriptor.
inline constexpr std::uint64_t WRITE_BUFFER_SIZE = 64 << 10;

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
    // empty, is larger than FILE_SIZE_LIMIT or its size cannot be told) and
    // reads nothing yet.
    static std::optional<byte_reader> open(const char *path);

    std::uint64_t size() const { return size_; }

    // The status of the open file; false when all is in memory or it cannot
    // be told.
    bool status(struct stat &out) const;

    // Each read from the file takes at least this many bytes where the file
    // has them (at most READ_WINDOW_SIZE).
    void set_read_ahead(std::uint64_t n);

    // How many bytes from pos on are in memory, so that bytes() hands them
    // out without reading.
    std::uint64_t held(std::uint64_t pos) const;

    // The n bytes at pos, valid until the next call. Nothing when they do not
    // lie within the file, n is above READ_WINDOW_SIZE, or the read fails.
    std::optional<byte_span> bytes(std::uint64_t pos, std::uint64_t n);

    // Writes the n bytes at pos to `out`. Pieces too large for the window go
    // from file to file in the kernel, after `out` is flushed.
    bool copy_to(std::FILE *out, std::uint64_t pos, std::uint64_t n);

  private:
    byte_reader(file_descriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    bool fill(std::uint64_t pos, std::uint64_t n);

    file_descriptor file_; // none when all is in memory
    std::uint64_t size_ = 0;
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
