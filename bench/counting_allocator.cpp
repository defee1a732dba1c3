/*
 * Takes the place of the C heap's entry points, forwards each call to glibc's own allocator and
 * keeps a running count of bytes. New blocks pass through one helper that adds their usable size
 * and raises the peak; a free subtracts that size before the block is handed back. Both totals are
 * plain globals without locking. To measure a piece of work, a caller notes the bytes in use,
 * resets the peak, runs the work and subtracts the noted figure from the new peak.
 */
#include "counting_allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>

// glibc's own entry points, which the replacements below forward to.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);
}

namespace {

// The probe is single-threaded.
std::size_t g_in_use = 0;
std::size_t g_peak = 0;

void *taken(void *block)
{
    if (block != nullptr) {
        // The usable size, not the requested one, is counted because it can be asked for again at
        // the free, so no size has to be stored per block.
        g_in_use += malloc_usable_size(block);
        if (g_in_use > g_peak)
            g_peak = g_in_use;
    }
    return block;
}

void given_back(void *block)
{
    if (block != nullptr)
        g_in_use -= malloc_usable_size(block);
}

} // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    return taken(__libc_malloc(size));
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    return taken(__libc_calloc(count, size));
}

void *realloc(void *block, std::size_t size) noexcept
{
    // Read before the call, since afterwards the old block may be gone.
    const std::size_t before = block != nullptr ? malloc_usable_size(block) : 0;
    void *moved = __libc_realloc(block, size);
    // A failed realloc keeps the old block; realloc(p, 0) frees it.
    if (moved == nullptr && size != 0)
        return nullptr;
    // Taking the old size off first keeps the two blocks from counting together: growing from 1000
    // to 3000 usable bytes adds 2000.
    g_in_use -= before;
    return taken(moved);
}

void free(void *block) noexcept
{
    // Must come before the real free, while the block's size can still be read.
    given_back(block);
    __libc_free(block);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    return taken(__libc_memalign(alignment, size));
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    return taken(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = taken(__libc_memalign(alignment, size));
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(std::size_t size) noexcept
{
    return taken(__libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size));
}

void *pvalloc(std::size_t size) noexcept
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    return taken(__libc_memalign(page, (size + page - 1) / page * page));
}

} // extern "C"

namespace bench {

std::size_t heap_in_use()
{
    return g_in_use;
}

std::size_t heap_peak()
{
    return g_peak;
}

void reset_heap_peak()
{
    g_peak = g_in_use;
}

} // namespace bench
