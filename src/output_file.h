// The descriptor a copy is written to, with one buffer in front of it, so
// that the pieces of a small file go out in one write.
#pragma once

#include "bytes.h"
#include "file_copy.h"
#include "io_result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <sys/uio.h>

namespace velmora {

// The buffer's largest size. Pieces of at least the buffer's size go
// straight to the descriptor, after what the buffer holds.
inline constexpr std::uint64_t WRITE_BUFFER_SIZE = 64 << 10;

// How many lent pieces go out in one system call; more are copied into the
// buffer instead.
inline constexpr std::size_t LENT_PIECES = 64;

// Where a copy goes when it goes to no descriptor: `put` takes the pieces in
// order, all of each, and fails with the destination's error.
struct byte_sink {
    io_result (*put)(void *context, const iovec *pieces, std::size_t count);
    void *context;
};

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

    // Hands the copy to `sink` instead of a descriptor.
    explicit output_file(byte_sink sink, std::uint64_t expected = WRITE_BUFFER_SIZE);

    // How many bytes have gone to the descriptor so far.
    std::uint64_t written() const { return written_; }

    io_result write(byte_span bytes);

    // Writes bytes that stay valid and unchanged until the next flush,
    // without copying them: the pieces lent since the last flush go out
    // together in one system call, up to LENT_PIECES of them.
    io_result lend(byte_span bytes);

    // Room for n bytes after what the buffer holds, for the caller to fill
    // and then add with commit(); empty when n bytes do not fit the buffer,
    // and they go out through write() instead.
    io_result room(std::uint64_t n, std::span<std::uint8_t> &space);
    void commit(std::uint64_t n) { used_ += n; }

    // Copies the n bytes at `offset` of the file `in` after what went before,
    // from file to file in the kernel where it can.
    io_result copy_from(int in, std::uint64_t offset, std::uint64_t n);

    // Writes what the buffer holds and what was lent.
    io_result flush();

  private:
    bool make_buffer(std::uint64_t n);
    io_result ready_buffer(std::uint64_t n, bool &buffered);
    io_result take_lent();
    io_result sent(io_result result, std::uint64_t n);

    io_result put(const iovec *pieces, std::size_t count); // to the sink
    io_result put(const std::uint8_t *data, std::uint64_t n);

    int fd_;
    byte_sink sink_{};
    std::uint64_t capacity_;
    copy_method ranges_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t used_ = 0;
    std::uint64_t written_ = 0;
    iovec lent_[LENT_PIECES]; // only the first lent_count_ are set
    std::size_t lent_count_ = 0;
    std::uint64_t lent_bytes_ = 0;
};

} // namespace velmora
