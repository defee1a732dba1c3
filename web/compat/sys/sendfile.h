/* A wasm module has no file descriptors to copy between: the fd-based copy
 * in the library's code, which the memory calls never reach, compiles
 * against this and fails as a kernel without sendfile would. */
#ifndef VELMORA_WEB_SENDFILE_H
#define VELMORA_WEB_SENDFILE_H

#include <errno.h>
#include <sys/types.h>

static inline ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count)
{
    (void)out_fd, (void)in_fd, (void)offset, (void)count;
    errno = ENOSYS;
    return -1;
}

#endif
