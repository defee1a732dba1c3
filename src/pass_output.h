// Where a strip pass writes its copy.
#pragma once

#include "bytes.h"
#include "file_io.h"
#include "io_result.h"
#include "output_file.h"

#include <cstdint>
#include <optional>
#include <span>

namespace velmora {

// Kept bytes of the source gather into one run, written when a piece that
// does not follow it is kept, other bytes are written or the pass ends:
// neighbouring chunks and segments go out together, and a long run from file
// to file in the kernel. Before the reader's window moves on, the part of the
// run in it is written from memory, and the next window starts where the run
// goes on, so that a kept byte comes into memory at most once.
class pass_output {
  public:
    // With `in_place`, the source's bytes may be changed where the reader
    // holds them (see writable()): the reader is not read again after the
    // pass.
    pass_output(byte_reader &file, output_file &out, bool in_place = false)
        : file_(file), out_(out), in_place_(in_place)
    {
    }

    // The n bytes at pos of the source, as byte_reader::bytes gives them.
    std::optional<byte_span> read(std::uint64_t pos, std::uint64_t n);

    // Keeps the n bytes at pos of the source.
    bool keep(std::uint64_t pos, std::uint64_t n);

    // Writes bytes that are not the source's, after what was kept before.
    bool write(byte_span bytes);

    // Writes n zero bytes after what was kept before.
    bool write_zeros(std::uint64_t n);

    // Room in the output's buffer for n bytes that are not the source's,
    // after what was kept before, taken with commit() once filled: they are
    // made where they go out, with no copy of their own. Empty when they do
    // not fit there, when what was kept before is not all in memory (its
    // write would move the window), or when a write failed (failure() tells).
    // Bytes the reader handed out stay valid while it is made.
    std::span<std::uint8_t> room(std::uint64_t n);
    void commit(std::uint64_t n) { out_.commit(n); }

    // The n bytes at pos of the source to change before they are kept, as
    // byte_reader::writable gives them; empty unless the pass was made in
    // place.
    std::span<std::uint8_t> writable(std::uint64_t pos, std::uint64_t n)
    {
        return in_place_ ? file_.writable(pos, n) : std::span<std::uint8_t>{};
    }

    bool flush();

    // The first read or write that failed; none when the files did not
    // fail, whatever the pass found in the bytes.
    io_result failure() const { return failure_; }

  private:
    bool write_held_part();
    bool note(io_result result);

    byte_reader &file_;
    output_file &out_;
    std::uint64_t run_start_ = 0;
    std::uint64_t run_length_ = 0;
    io_result failure_;
    bool in_place_;
};

} // namespace velmora
