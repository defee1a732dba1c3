/* Calls emscripten's C library declares but does not have, which the
 * library's descriptor copies name: a module has no files to copy between,
 * and the memory calls never reach them. They fail as an old kernel's do,
 * which sends the copy down its read-and-write path. */
#define _GNU_SOURCE
#include <errno.h>
#include <unistd.h>

ssize_t copy_file_range(int in_fd, off_t *in_offset, int out_fd, off_t *out_offset, size_t length,
                        unsigned flags)
{
    (void)in_fd, (void)in_offset, (void)out_fd, (void)out_offset, (void)length, (void)flags;
    errno = ENOSYS;
    return -1;
}
