// What the harnesses share: memory-backed files that the public functions
// open by path, and the checks that stop a run when an invariant breaks.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fuzz {

using bytes = std::vector<std::uint8_t>;

// A file that lives in memory only, reachable through /proc/self/fd, so that
// a run writes nothing to the disk.
class memory_file {
  public:
    explicit memory_file(const char *name);
    ~memory_file();
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;

    const char *path() const { return path_.c_str(); }
    void replace(velmora::byte_span content) const;
    bytes contents() const;

  private:
    int fd_;
    std::string path_;
};

// Reports the broken invariant with `detail` and aborts, so that the fuzzer
// keeps the input.
[[noreturn]] void fail(std::string_view invariant, std::string_view detail = {});

inline void require(bool holds, std::string_view invariant, std::string_view detail = {})
{
    if (!holds)
        fail(invariant, detail);
}

// Runs exif_strip on `file` twice and checks the copies.
void check_strip(velmora::byte_span file, int mode);

} // namespace fuzz
