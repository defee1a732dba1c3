// Counts the bytes the C heap hands out in this process (operator new
// included, since it allocates through malloc), with a resettable peak.
// Linked into the memory probe only, so that the timings run on the plain
// allocator.
#pragma once

#include <cstddef>

namespace bench {

std::size_t heap_in_use();
std::size_t heap_peak();
// Sets the peak to what is in use now.
void reset_heap_peak();

} // namespace bench
