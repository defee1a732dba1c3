#include "safe_replace.h"

#include "file_copy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 100;
constexpr char TEMP_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TEMP_ALPHABET_SIZE = sizeof TEMP_ALPHABET - 1;
constexpr mode_t NEW_FILE_MODE = 0666; // narrowed by the umask
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr int LIST_ATTEMPTS = 4;

enum slot_state { SLOT_FREE, SLOT_TAKEN, SLOT_LIVE };

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Random letters where the kernel has them at once; otherwise the clock and
// the stack's address, which differ between processes and attempts.
void random_letters(char *out, int attempt)
{
    unsigned char noise[TEMP_RANDOM_LENGTH] = {};
    if (::getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        auto mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   reinterpret_cast<std::uintptr_t>(&noise) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                   static_cast<std::uint64_t>(attempt);
        for (unsigned char &byte : noise) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<unsigned char>(mix >> 56);
        }
    }
    for (std::size_t i = 0; i < TEMP_RANDOM_LENGTH; ++i)
        out[i] = TEMP_ALPHABET[noise[i] % TEMP_ALPHABET_SIZE];
}

void temp_name(char (&name)[TEMP_NAME_SIZE], int attempt)
{
    char *p = std::copy(TEMP_PREFIX.begin(), TEMP_PREFIX.end(), name);
    random_letters(p, attempt);
    p = std::copy(TEMP_SUFFIX.begin(), TEMP_SUFFIX.end(), p + TEMP_RANDOM_LENGTH);
    *p = '\0';
}

// A temporary file in `directory`, created private and never through a
// link; listed in `live` from before it exists until it is gone.
struct temp_file {
    int directory = -1;
    char name[TEMP_NAME_SIZE] = {};
    file_descriptor fd;
    temp_table *live = nullptr;
    int slot = -1;

    temp_file() = default;
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file()
    {
        if (fd)
            ::unlinkat(directory, name, 0);
        forget();
    }
    void forget()
    {
        if (live != nullptr && slot >= 0)
            live->remove(slot);
        slot = -1;
    }
};

io_result create_temp(int directory, temp_file &temp, temp_table *live)
{
    temp.directory = directory;
    temp.live = live;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        temp_name(temp.name, attempt);
        if (live != nullptr)
            temp.slot = live->add(directory, temp.name);
        temp.fd = file_descriptor{
            ::openat(directory, temp.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TEMP_MODE)};
        if (temp.fd)
            return {};
        const int error = errno;
        temp.forget();
        if (error != EEXIST)
            return unwritable_error(error);
    }
    return unwritable_error(EEXIST);
}

// The list of extended attribute names of `fd`, NUL-separated; empty where
// the file system has none.
io_result list_attributes(int fd, std::unique_ptr<char[]> &names, ssize_t &size)
{
    for (int attempt = 0; attempt < LIST_ATTEMPTS; ++attempt) {
        size = ::flistxattr(fd, nullptr, 0);
        if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) {
            size = 0;
            return {};
        }
        if (size <= 0)
            return size == 0 ? io_result{} : destination_error(errno);
        names.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
        if (!names)
            return destination_error(ENOMEM);
        size = ::flistxattr(fd, names.get(), static_cast<std::size_t>(size));
        if (size >= 0)
            return {};
        if (errno != ERANGE)
            return destination_error(errno);
    }
    return destination_error(ERANGE);
}

io_result copy_attribute(int from, int to, const char *name)
{
    for (int attempt = 0; attempt < LIST_ATTEMPTS; ++attempt) {
        const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
        if (size < 0)
            return destination_error(errno);
        const std::unique_ptr<char[]> value(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
        if (!value)
            return destination_error(ENOMEM);
        const ssize_t got = ::fgetxattr(from, name, value.get(), static_cast<std::size_t>(size));
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0 || ::fsetxattr(to, name, value.get(), static_cast<std::size_t>(got), 0) != 0)
            return destination_error(errno);
        return {};
    }
    return destination_error(ERANGE);
}

// Every extended attribute of `from` onto `to`. An access ACL is refused
// where the file's group could not be kept: its group entries would then
// grant another group.
io_result copy_attributes(int from, int to, bool group_kept)
{
    std::unique_ptr<char[]> names;
    ssize_t size = 0;
    if (const io_result listed = list_attributes(from, names, size); !listed)
        return listed;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.get() + at)) + 1) {
        const char *name = names.get() + at;
        if (!group_kept && std::strcmp(name, ACCESS_ACL) == 0)
            return destination_error(EPERM);
        if (const io_result copied = copy_attribute(from, to, name); !copied)
            return copied;
    }
    return {};
}

// Owner, group and permission bits of `original` onto `temp`. What cannot be
// kept narrows the bits: a set-user-ID bit goes with the owner, the group's
// bits and set-group-ID with the group.
io_result copy_owner_and_mode(const struct stat &original, int temp, bool &group_kept)
{
    struct stat now {};
    if (::fstat(temp, &now) != 0)
        return destination_error(errno);
    bool owner_kept = now.st_uid == original.st_uid;
    group_kept = now.st_gid == original.st_gid;
    if (!owner_kept || !group_kept) {
        if (::fchown(temp, original.st_uid, original.st_gid) == 0)
            owner_kept = group_kept = true;
        else if (!group_kept && ::fchown(temp, static_cast<uid_t>(-1), original.st_gid) == 0)
            group_kept = true;
    }
    mode_t mode = original.st_mode & PERMISSION_BITS;
    if (!owner_kept)
        mode &= ~S_ISUID;
    if (!group_kept)
        mode &= ~(S_ISGID | S_IRWXG);
    return ::fchmod(temp, mode) == 0 ? io_result{} : destination_error(errno);
}

// Whether `name` in `directory` is still the file `expected`.
bool still_there(int directory, const char *name, const struct stat &expected)
{
    struct stat now {};
    return ::fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, expected);
}

// A new file on disk before it takes a name, or its file system noted in
// `later` for one sync at the end of the run.
io_result finish_new_file(int directory, int fd, sync_set *later)
{
    if (later != nullptr && later->add(directory))
        return {};
    if (::fsync(fd) != 0)
        return destination_error(errno);
    return {};
}

// Moves the temporary file to `name`, which must not exist; for file systems
// without RENAME_NOREPLACE, a hard link fails alike when the name is taken.
bool rename_to_free_name(temp_file &temp, const std::string &name)
{
    if (::renameat2(temp.directory, temp.name, temp.directory, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL || ::linkat(temp.directory, temp.name, temp.directory, name.c_str(), 0) != 0)
        return false;
    ::unlinkat(temp.directory, temp.name, 0);
    return true;
}

io_result rename_temp(temp_file &temp, const std::string &name, bool replace)
{
    // A co-user of the directory may have put another file, or a link, at
    // the temporary name: that is not ours to move.
    struct stat ours {};
    if (::fstat(temp.fd.get(), &ours) != 0 || !still_there(temp.directory, temp.name, ours))
        return destination_error(EBUSY);
    const bool moved = replace ? ::renameat(temp.directory, temp.name, temp.directory, name.c_str()) == 0
                               : rename_to_free_name(temp, name);
    if (!moved)
        return destination_error(errno);
    temp.fd = file_descriptor{}; // nothing left to remove
    temp.forget();
    return {};
}

} // namespace

io_result open_parent(const char *path, file_descriptor &directory, std::string &name)
{
    const char *slash = std::strrchr(path, '/');
    const std::string parent = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    name = slash == nullptr ? path : slash + 1;
    if (name.empty() || name == "." || name == "..")
        return unwritable_error(EISDIR);
    directory = file_descriptor{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    return directory ? io_result{} : unwritable_error(errno);
}

bool is_temp_name(std::string_view name)
{
    if (name.size() != TEMP_NAME_SIZE - 1 || !name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX))
        return false;
    const std::string_view letters = name.substr(TEMP_PREFIX.size(), TEMP_RANDOM_LENGTH);
    return letters.find_first_not_of(TEMP_ALPHABET) == std::string_view::npos;
}

int temp_table::add(int directory, const char *name) noexcept
{
    for (std::size_t i = 0; i < SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (slots_[i].state.compare_exchange_strong(expected, SLOT_TAKEN)) {
            slots_[i].directory = directory;
            const std::size_t length = std::min(std::strlen(name), TEMP_NAME_SIZE - 1);
            std::memcpy(slots_[i].name, name, length);
            slots_[i].name[length] = '\0';
            slots_[i].state.store(SLOT_LIVE);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void temp_table::remove(int slot) noexcept
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= SLOTS)
        return;
    slots_[slot].state.store(SLOT_TAKEN);
    slots_[slot].state.store(SLOT_FREE);
}

void temp_table::unlink_all() noexcept
{
    for (slot &s : slots_) {
        if (s.state.load() == SLOT_LIVE)
            ::unlinkat(s.directory, s.name, 0);
    }
}

sync_set::~sync_set()
{
    for (slot &s : slots_) {
        if (s.state.load() == SLOT_LIVE)
            ::close(s.fd);
    }
}

bool sync_set::add(int directory) noexcept
{
    struct stat status {};
    if (::fstat(directory, &status) != 0)
        return false;
    for (std::size_t i = 0; i < SLOTS;) {
        slot &s = slots_[i];
        int state = s.state.load();
        // A slot being filled may be for this file system: wait for it, so
        // that each one is noted, and synced, once.
        while (state == SLOT_TAKEN) {
            std::this_thread::yield();
            state = s.state.load();
        }
        if (state == SLOT_LIVE) {
            if (s.device == status.st_dev)
                return true;
            ++i;
            continue;
        }
        if (!s.state.compare_exchange_strong(state, SLOT_TAKEN))
            continue; // taken meanwhile: look at it again
        s.fd = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
        if (s.fd < 0) {
            s.state.store(SLOT_FREE);
            return false;
        }
        s.device = status.st_dev;
        s.state.store(SLOT_LIVE);
        return true;
    }
    return false;
}

io_result sync_set::sync_all() noexcept
{
    io_result first;
    for (slot &s : slots_) {
        if (s.state.load() != SLOT_LIVE)
            continue;
        if (::syncfs(s.fd) != 0 && first)
            first = destination_error(errno);
        ::close(s.fd);
        s.fd = -1;
        s.state.store(SLOT_FREE);
    }
    return first;
}

io_result open_for_writing(const char *path, bool create, open_destination &out)
{
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    out.fd = file_descriptor{::open(path, flags, NEW_FILE_MODE)};
    out.read_only = false;
    if (!out.fd && errno == EACCES) {
        out.fd = file_descriptor{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        out.read_only = true;
        if (!out.fd)
            return unwritable_error(EACCES);
    }
    if (!out.fd)
        return unwritable_error(errno);
    if (::fstat(out.fd.get(), &out.status) != 0)
        return unwritable_error(errno);
    if (S_ISREG(out.status.st_mode))
        return {};
    if (out.read_only)
        return unwritable_error(EACCES);
    // A pipe or a terminal takes the copy at its own pace.
    const int status_flags = ::fcntl(out.fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(out.fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return unwritable_error(errno);
    return {};
}

io_result replace_file_at(int directory, const char *name, int target, copy_writer write, temp_table *live,
                          sync_set *later)
{
    struct stat original {};
    if (::fstat(target, &original) != 0)
        return unwritable_error(errno);
    if (!still_there(directory, name, original))
        return unwritable_error(EBUSY);

    temp_file temp;
    if (const io_result created = create_temp(directory, temp, live); !created)
        return created;
    if (const io_result written = write(temp.fd.get()); !written)
        return written;
    bool group_kept = false;
    if (const io_result owned = copy_owner_and_mode(original, temp.fd.get(), group_kept); !owned)
        return owned;
    if (const io_result copied = copy_attributes(target, temp.fd.get(), group_kept); !copied)
        return copied;
    if (const io_result synced = finish_new_file(directory, temp.fd.get(), later); !synced)
        return synced;
    // Whoever may write the directory may have moved another file to the
    // name meanwhile; it is not ours to replace.
    if (!still_there(directory, name, original))
        return destination_error(EBUSY);
    return rename_temp(temp, name, true);
}

io_result replace_file(const char *path, int target, copy_writer write, temp_table *live, sync_set *later)
{
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
    if (!real)
        return unwritable_error(errno);
    file_descriptor directory;
    std::string name;
    if (const io_result opened = open_parent(real.get(), directory, name); !opened)
        return opened;
    return replace_file_at(directory.get(), name.c_str(), target, write, live, later);
}

namespace {

// The content and permission bits of the new file `fd` in `directory`, then
// finish_new_file.
io_result fill_new_file(int directory, int fd, mode_t permissions, copy_writer write, sync_set *later)
{
    if (const io_result written = write(fd); !written)
        return written;
    if (::fchmod(fd, permissions & PERMISSION_BITS) != 0)
        return destination_error(errno);
    return finish_new_file(directory, fd, later);
}

// The new file `name` through a named temporary file.
io_result create_through_temp(int directory, const std::string &name, mode_t permissions, copy_writer write,
                              temp_table *live, sync_set *later)
{
    temp_file temp;
    if (const io_result created = create_temp(directory, temp, live); !created)
        return created;
    if (const io_result filled = fill_new_file(directory, temp.fd.get(), permissions, write, later); !filled)
        return filled;
    // A file that took the name meanwhile is not ours to replace.
    return rename_temp(temp, name, false);
}

// Gives the unnamed file `fd` the name `name` in `directory`, unless the name
// is taken: 0, or the error. Linking the descriptor itself needs a recent
// kernel or a privilege; its /proc path serves elsewhere.
int link_unnamed(int fd, int directory, const char *name)
{
    if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return errno;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The bytes of `from` written to `to`.
io_result copy_whole(int from, int to)
{
    struct stat status {};
    if (::fstat(from, &status) != 0)
        return destination_error(errno);
    return copy_file_bytes(from, 0, static_cast<std::uint64_t>(status.st_size), to,
                           copy_method::copy_file_range);
}

} // namespace

io_result create_file_at(int directory, const char *name, mode_t permissions, copy_writer write,
                         temp_table *live, sync_set *later)
{
    // Made without a name, the copy changes the directory once, when it is
    // linked: threads that copy into one directory wait on each change. No
    // one else can reach it, and a run that ends leaves nothing behind.
    const file_descriptor unnamed{::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, TEMP_MODE)};
    if (!unnamed)
        return create_through_temp(directory, name, permissions, write, live, later);
    if (const io_result filled = fill_new_file(directory, unnamed.get(), permissions, write, later); !filled)
        return filled;
    const int error = link_unnamed(unnamed.get(), directory, name);
    if (error == 0)
        return {};
    if (error != ENOENT)
        return destination_error(error);
    // Neither way links it (no /proc): its bytes go through a named file.
    return create_through_temp(
        directory, name, permissions, [&](int fd) { return copy_whole(unnamed.get(), fd); }, live, later);
}

io_result create_file(const char *path, mode_t permissions, copy_writer write, temp_table *live,
                      sync_set *later)
{
    file_descriptor directory;
    std::string name;
    if (const io_result opened = open_parent(path, directory, name); !opened)
        return opened;
    return create_file_at(directory.get(), name.c_str(), permissions, write, live, later);
}

io_result supersede_file_at(int directory, const char *name, const struct stat &found, mode_t permissions,
                            copy_writer write, temp_table *live, sync_set *later)
{
    temp_file temp;
    if (const io_result created = create_temp(directory, temp, live); !created)
        return created;
    if (const io_result filled = fill_new_file(directory, temp.fd.get(), permissions, write, later); !filled)
        return filled;
    if (!still_there(directory, name, found))
        return destination_error(EBUSY);
    return rename_temp(temp, name, true);
}

} // namespace velmora
