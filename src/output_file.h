// The descriptor a copy is written to, with one buffer in front of it, so
// that the pieces of a small file go out in one write.
#pragma once

#include "bytes.h"
#include "io_result.h"

#include <cstdint>
#include <memory>

namespace velmora {

// The buffer's size. Pieces of at least this size go straight to the
// descriptor, after what the buffer holds.
inline constexpr std::uint64_t WRITE_BUFFER_SIZE = 64 << 10;

class output_file {
  public:
    // Writes to `fd` at its position; the descriptor stays the caller's.
    // Without memory for the buffer every piece is written as it comes.
    explicit output_file(int fd);

    int descriptor() const { return fd_; }

    io_result write(byte_span bytes);

    // Writes what the buffer holds.
    io_result flush();

  private:
    int fd_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t used_ = 0;
};

} // namespace velmora
