// The descriptor a copy is written to, with one buffer in front of it, so
// that the pieces of a small file go out in one write.
#pragma once

#include "bytes.h"
#include "file_copy.h"
#include "io_result.h"

#include <cstdint>
#include <memory>
#include <span>

namespace velmora {

// The buffer's largest size. Pieces of at least the buffer's size go
// straight to the descriptor, after what the buffer holds.
inline constexpr std::uint64_t WRITE_BUFFER_SIZE = 64 << 10;

class output_file {
  public:
    // Writes to `fd` at its position; the descriptor stays the caller's.
    // `expected` is about what the whole copy comes to: the buffer, made at
    // the first piece that goes into it, is no larger, so that a small copy
    // takes a buffer of its own size and goes out in one write. Without
    // memory for the buffer every piece is written as it comes. `ranges` is
    // the first way a range of a file is copied to it.
    explicit output_file(int fd, std::uint64_t expected = WRITE_BUFFER_SIZE,
                         copy_method ranges = copy_method::copy_file_range);

    int descriptor() const { return fd_; }
    copy_method range_copy() const { return ranges_; }

    io_result write(byte_span bytes);

    // Room for n bytes after what the buffer holds, for the caller to fill
    // and then add with commit(); empty when n bytes do not fit the buffer,
    // and they go out through write() instead.
    io_result room(std::uint64_t n, std::span<std::uint8_t> &space);
    void commit(std::uint64_t n) { used_ += n; }

    // Writes what the buffer holds.
    io_result flush();

  private:
    int fd_;
    std::uint64_t capacity_;
    copy_method ranges_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t used_ = 0;
};

} // namespace velmora
