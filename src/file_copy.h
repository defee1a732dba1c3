// Copying a range of one open file to another without passing it through
// the process's memory where the kernel can do it.
#pragma once

#include "io_result.h"

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

namespace velmora {

// The ways to copy, tried in this order: each falls back to the next where
// the file systems or the kind of destination do not support it.
enum class copy_method { copy_file_range, sendfile, buffer };

// Copies the n bytes at `offset` of the file `in` to the current position of
// `out`, which advances past them. Fails on a failed read or write, naming
// the side, and as a changed source when `in` ends before the n bytes.
// `in`'s own position is not used.
io_result copy_file_bytes(int in, std::uint64_t offset, std::uint64_t n, int out,
                          copy_method first = copy_method::copy_file_range);

// Reads exactly n bytes at `offset` of `fd` to `to`: the system's error, or
// a changed file when it ends first.
io_result read_exactly(int fd, std::uint8_t *to, std::uint64_t offset, std::uint64_t n);

// Writes all n bytes at `data` to `out`.
io_result write_all(int out, const std::uint8_t *data, std::uint64_t n);

// Writes the `count` pieces, none of them empty, to `out` in their order, in
// one system call where the descriptor takes them all; `pieces` is used up.
io_result write_all_pieces(int out, iovec *pieces, std::size_t count);

} // namespace velmora
