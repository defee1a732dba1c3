// Peak memory of one call, measured in a fresh process (velmora-bench-memory,
// beside this executable) after one warm-up call on a tiny file has paged in
// code and first-use data:
// - heap: the peak of the bytes the C heap holds during the call over what it
//   held just before, counted exactly by a replacement allocator;
// - resident set: the growth of its high-water mark over the resident set
//   just before the call, in pages, which also shows memory that does not
//   come from the heap (stacks, mappings); the kernel keeps it only
//   approximately, so small values are noise.
#pragma once

#include "operations.h"

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

struct memory_use {
    std::int64_t heap_bytes = 0;
    std::int64_t resident_kib = 0;
};

std::optional<memory_use> measure_peak_memory(const operation &op, const std::string &source,
                                              const std::string &destination, const std::string &warmup);

} // namespace bench
