/* Included before every source of the wasm build: what emscripten's C
 * library and libc++ lack that the library's code names.
 *
 * - renameat2 and RENAME_NOREPLACE (Linux): a module has no file system to
 *   rename in; the descriptor-relative writes the memory calls never reach
 *   fail as on a kernel without the call.
 * - std::to_chars of a double with a format and a precision, which this
 *   libc++ does not have yet: %.*f, whose C locale is the only one a module
 *   has, so the text is the same as the host's to_chars. */
#ifndef VELMORA_WASM_COMPAT_H
#define VELMORA_WASM_COMPAT_H

#include <errno.h>
#include <stdio.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
static inline int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
}
#endif

#ifdef __cplusplus
#include <charconv>
#include <system_error>

namespace std {
inline to_chars_result to_chars(char *first, char *last, double value, chars_format format, int precision)
{
    if (format != chars_format::fixed || last - first <= 0)
        return {last, errc::value_too_large};
    const int n = snprintf(first, static_cast<size_t>(last - first), "%.*f", precision, value);
    if (n < 0 || n >= last - first)
        return {last, errc::value_too_large};
    return {first + n, errc{}};
}
} // namespace std
#endif

#endif
