/* Loaded into the tool by the tests (LD_PRELOAD) to play a hostile co-user
 * of a directory, or a signal, at the exact moment the tool does something:
 *   VELMORA_SWAP_TEMP=PATH  after the first exclusive creation of a ".tmp"
 *                           file, its name becomes a symbolic link to PATH;
 *   VELMORA_MODE_LOG=FILE   the mode of a ".tmp" file, or of a file without
 *                           a name, at its first write is written to FILE,
 *                           in octal;
 *   VELMORA_SIGNAL=N        signal N is raised twice at the first write to
 *                           such a file;
 *   VELMORA_SIGNAL_ONCE=N   signal N is raised once there;
 *   VELMORA_PLANT=PATH      a file is created at PATH there, as another
 *                           program would while the copy is written;
 *   VELMORA_SYNC_LOG=FILE   every fsync, fdatasync and syncfs appends its
 *                           name as a line to FILE;
 *   VELMORA_SYNCFS_ERRNO=N  syncfs fails with errno N, as on a disk that
 *                           lost a write;
 *   VELMORA_THREADS=N       after N threads, pthread_create fails with
 *                           EAGAIN, as at a process's or user's limit;
 *   VELMORA_OPEN_LOG=FILE   the path of every open and openat is appended
 *                           as a line to FILE;
 *   VELMORA_TOUCH_ON_PREAD=PATH  PATH's times are set to now after the first
 *                           pread, as by another program writing the file
 *                           while it is read (without opening it, which
 *                           would wait for the tool's own lease);
 *   VELMORA_BEFORE_OPEN=NAME, VELMORA_AFTER_OPEN=NAME  the steps of
 *                           VELMORA_STEPS are taken once, just before (or
 *                           just after) the first open of a name whose last
 *                           component is NAME, by path or by a directory's
 *                           descriptor alike;
 *   VELMORA_STEPS=STEP;...  each mv:FROM:TO (rename), ln:TARGET:LINK
 *                           (symbolic link), rm:PATH (unlink) or fifo:PATH
 *                           (mkfifo, 0666), with absolute paths;
 *   VELMORA_PWRITE_ERRNO=N  every pwrite and pwritev fails with errno N,
 *                           having written nothing, as on a full disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int g_swapped;
static int g_first_write_seen;

static int is_temp(const char *name)
{
    const size_t length = strlen(name);
    return length > 4 && strcmp(name + length - 4, ".tmp") == 0;
}

static void swap_for_link(int directory, const char *name, int flags)
{
    const char *victim = getenv("VELMORA_SWAP_TEMP");
    if (victim == NULL || g_swapped || (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) || !is_temp(name))
        return;
    g_swapped = 1;
    unlinkat(directory, name, 0);
    symlinkat(victim, directory, name);
}

static void first_write(int fd)
{
    char link[64];
    char target[4096];
    struct stat status;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (g_first_write_seen || length <= 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    target[length] = '\0';
    /* A regular file without a name is the tool's new copy, made unnamed. */
    if (!is_temp(target) && status.st_nlink != 0)
        return;
    g_first_write_seen = 1;
    const char *log = getenv("VELMORA_MODE_LOG");
    if (log != NULL) {
        FILE *out = fopen(log, "w");
        if (out != NULL) {
            fprintf(out, "%o\n", (unsigned)(status.st_mode & 07777));
            fclose(out);
        }
    }
    const char *signal_number = getenv("VELMORA_SIGNAL");
    if (signal_number != NULL) {
        raise(atoi(signal_number));
        raise(atoi(signal_number));
    }
    const char *plant = getenv("VELMORA_PLANT");
    if (plant != NULL) {
        FILE *planted = fopen(plant, "wx");
        if (planted != NULL) {
            fputs("planted\n", planted);
            fclose(planted);
        }
    }
    const char *one_signal = getenv("VELMORA_SIGNAL_ONCE");
    if (one_signal != NULL)
        raise(atoi(one_signal));
}

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument)
{
    static int made;
    const char *limit = getenv("VELMORA_THREADS");
    if (limit != NULL && __atomic_fetch_add(&made, 1, __ATOMIC_SEQ_CST) >= atoi(limit))
        return EAGAIN;
    int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
        (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT,
                                                                                       "pthread_create");
    return real(thread, attributes, start, argument);
}

static void log_open(const char *path)
{
    const char *log = getenv("VELMORA_OPEN_LOG");
    if (log == NULL || strcmp(path, log) == 0)
        return;
    int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    ssize_t (*real_write)(int, const void *, size_t) =
        (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    char line[4097];
    const int length = snprintf(line, sizeof line, "%s\n", path);
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    /* One write per line, appended: lines of several threads do not mix. */
    if (length > 0 && (size_t)length < sizeof line && real_write(fd, line, (size_t)length) < 0)
        perror("open log");
    close(fd);
}

/* One step of the co-user's, op:PATH[:PATH]; a step that fails says so. */
static void take_step(char *step)
{
    char *rest = NULL;
    char *op = strtok_r(step, ":", &rest);
    char *first = strtok_r(NULL, ":", &rest);
    char *second = strtok_r(NULL, ":", &rest);
    int done = -1;
    if (op == NULL || first == NULL)
        errno = EINVAL;
    else if (strcmp(op, "mv") == 0 && second != NULL)
        done = rename(first, second);
    else if (strcmp(op, "ln") == 0 && second != NULL)
        done = symlink(first, second);
    else if (strcmp(op, "rm") == 0)
        done = unlink(first);
    else if (strcmp(op, "fifo") == 0)
        done = mkfifo(first, 0666);
    else
        errno = EINVAL;
    if (done != 0)
        fprintf(stderr, "attacker: %s %s: %s\n", op ? op : "", first ? first : "", strerror(errno));
}

static void take_steps(void)
{
    const char *steps = getenv("VELMORA_STEPS");
    if (steps == NULL)
        return;
    char *list = strdup(steps);
    char *rest = list;
    for (char *step; list != NULL && (step = strtok_r(rest, ";", &rest)) != NULL;)
        take_step(step);
    free(list);
}

static int g_stepped;

/* Whether `path` ends in the component that `variable` names, the first time
 * it does: the steps are taken once, whichever thread meets the name. */
static int steps_due(const char *variable, const char *path)
{
    const char *name = getenv(variable);
    if (name == NULL || path == NULL)
        return 0;
    const char *slash = strrchr(path, '/');
    if (strcmp(slash ? slash + 1 : path, name) != 0)
        return 0;
    return !__atomic_exchange_n(&g_stepped, 1, __ATOMIC_SEQ_CST);
}

typedef int (*open_call)(const char *, int, ...);
typedef int (*openat_call)(int, const char *, int, ...);

static void before_open(const char *path)
{
    log_open(path);
    if (steps_due("VELMORA_BEFORE_OPEN", path))
        take_steps();
}

static int after_open(int directory, const char *path, int flags, int fd)
{
    const int error = errno;
    if (steps_due("VELMORA_AFTER_OPEN", path))
        take_steps();
    if (fd >= 0)
        swap_for_link(directory, path, flags);
    errno = error;
    return fd;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    before_open(path);
    const int fd = ((open_call)dlsym(RTLD_NEXT, "open"))(path, flags, mode);
    return after_open(AT_FDCWD, path, flags, fd);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    before_open(path);
    const int fd = ((open_call)dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
    return after_open(AT_FDCWD, path, flags, fd);
}

int openat(int directory, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    before_open(path);
    const int fd = ((openat_call)dlsym(RTLD_NEXT, "openat"))(directory, path, flags, mode);
    return after_open(directory, path, flags, fd);
}

int openat64(int directory, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    before_open(path);
    const int fd = ((openat_call)dlsym(RTLD_NEXT, "openat64"))(directory, path, flags, mode);
    return after_open(directory, path, flags, fd);
}

ssize_t write(int fd, const void *from, size_t n)
{
    ssize_t (*real)(int, const void *, size_t) =
        (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    first_write(fd);
    return real(fd, from, n);
}

ssize_t writev(int fd, const struct iovec *pieces, int count)
{
    ssize_t (*real)(int, const struct iovec *, int) =
        (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
    first_write(fd);
    return real(fd, pieces, count);
}

ssize_t copy_file_range(int in, loff_t *in_offset, int out, loff_t *out_offset, size_t n, unsigned flags)
{
    ssize_t (*real)(int, loff_t *, int, loff_t *, size_t, unsigned) =
        (ssize_t(*)(int, loff_t *, int, loff_t *, size_t, unsigned))dlsym(RTLD_NEXT, "copy_file_range");
    first_write(out);
    return real(in, in_offset, out, out_offset, n, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t n)
{
    ssize_t (*real)(int, int, off_t *, size_t) =
        (ssize_t(*)(int, int, off_t *, size_t))dlsym(RTLD_NEXT, "sendfile");
    first_write(out);
    return real(out, in, offset, n);
}

static void log_sync(const char *call)
{
    const char *log = getenv("VELMORA_SYNC_LOG");
    if (log == NULL)
        return;
    FILE *out = fopen(log, "a");
    if (out != NULL) {
        fprintf(out, "%s\n", call);
        fclose(out);
    }
}

int fsync(int fd)
{
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    log_sync("fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    log_sync("fdatasync");
    return real(fd);
}

int syncfs(int fd)
{
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    log_sync("syncfs");
    const char *fail = getenv("VELMORA_SYNCFS_ERRNO");
    if (fail != NULL) {
        errno = atoi(fail);
        return -1;
    }
    return real(fd);
}

static int g_touched;

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    static ssize_t (*real_pread)(int, void *, size_t, off_t);
    if (!real_pread)
        real_pread = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    const ssize_t got = real_pread(fd, buffer, count, offset);
    const char *touch = getenv("VELMORA_TOUCH_ON_PREAD");
    if (touch && !g_touched) {
        g_touched = 1;
        if (utimensat(AT_FDCWD, touch, NULL, 0) != 0)
            perror("attacker");
    }
    return got;
}

/* Whether a positioned write is to fail, its errno set, before it writes. */
static int pwrite_refused(void)
{
    const char *fail = getenv("VELMORA_PWRITE_ERRNO");
    if (fail == NULL)
        return 0;
    errno = atoi(fail);
    return 1;
}

ssize_t pwrite(int fd, const void *from, size_t n, off_t offset)
{
    if (pwrite_refused())
        return -1;
    ssize_t (*real)(int, const void *, size_t, off_t) =
        (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    return real(fd, from, n, offset);
}

ssize_t pwrite64(int fd, const void *from, size_t n, off_t offset)
{
    if (pwrite_refused())
        return -1;
    ssize_t (*real)(int, const void *, size_t, off_t) =
        (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    return real(fd, from, n, offset);
}

ssize_t pwritev(int fd, const struct iovec *pieces, int count, off_t offset)
{
    if (pwrite_refused())
        return -1;
    ssize_t (*real)(int, const struct iovec *, int, off_t) =
        (ssize_t(*)(int, const struct iovec *, int, off_t))dlsym(RTLD_NEXT, "pwritev");
    return real(fd, pieces, count, offset);
}
