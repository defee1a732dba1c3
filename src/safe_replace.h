// Writing a file so that nobody sees it half done, under any name, and so that
// a co-user of its directory cannot turn the write against another file: a
// private temporary file beside the real file, its attributes, its content
// and the rename, all through descriptors. It knows nothing of what it
// writes.
#pragma once

#include "file_io.h"
#include "io_result.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sys/stat.h>

namespace velmora {

// Temporary files are ".velmora-" + TEMP_RANDOM_LENGTH letters and digits +
// ".tmp": short enough for any directory, whatever the name they replace.
inline constexpr std::string_view TEMP_PREFIX = ".velmora-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
inline constexpr std::size_t TEMP_RANDOM_LENGTH = 10;
inline constexpr std::size_t TEMP_NAME_SIZE =
    TEMP_PREFIX.size() + TEMP_RANDOM_LENGTH + TEMP_SUFFIX.size() + 1;
// Nobody but the writer may open a temporary file while it is written.
inline constexpr mode_t TEMP_MODE = 0600;
inline constexpr mode_t PERMISSION_BITS = 07777;

// Whether a directory entry's name is one of our temporary files.
bool is_temp_name(std::string_view name);

// The function that writes the content into a descriptor, at its position.
class copy_writer {
  public:
    // Refers to `write`, which must outlive the copy_writer.
    template <typename F>
    requires(!std::is_same_v<F, copy_writer>)
        copy_writer(const F &write) // NOLINT(google-explicit-constructor): made from lambdas at the call
        : call_([](const void *f, int fd) { return (*static_cast<const F *>(f))(fd); }), function_(&write)
    {
    }
    io_result operator()(int fd) const { return call_(function_, fd); }

  private:
    io_result (*call_)(const void *, int);
    const void *function_;
};

// The temporary files alive in a process, so that a signal handler can
// remove them: a fixed table, changed with atomics only, whose clean-up is
// async-signal-safe.
class temp_table {
  public:
    static constexpr std::size_t SLOTS = 512;

    // The slot of a new temporary file, or -1 when the table is full (the
    // file is then not removed by a signal).
    int add(int directory, const char *name) noexcept;
    void remove(int slot) noexcept;
    // Unlinks every temporary file in the table; for a signal handler.
    void unlink_all() noexcept;

  private:
    struct slot {
        std::atomic<int> state{0};
        int directory = -1;
        char name[TEMP_NAME_SIZE] = {};
    };
    slot slots_[SLOTS];
};

// The file systems that copies went to without an fsync of their own, so
// that a run makes them durable once, at its end: a fixed table of one
// directory descriptor per file system, changed with atomics only.
class sync_set {
  public:
    static constexpr std::size_t SLOTS = 64;

    sync_set() = default;
    sync_set(const sync_set &) = delete;
    sync_set &operator=(const sync_set &) = delete;
    ~sync_set();

    // Notes the file system of `directory`; false when it cannot be noted
    // (the table is full, the descriptor cannot be kept): the caller must
    // then sync the file itself.
    bool add(int directory) noexcept;
    // syncfs of every file system noted, each once; the first failure.
    // Not to be called while another thread adds.
    io_result sync_all() noexcept;

  private:
    struct slot {
        std::atomic<int> state{0};
        dev_t device = 0;
        int fd = -1;
    };
    slot slots_[SLOTS];
};

// A destination path opened for writing, not truncated.
struct open_destination {
    file_descriptor fd;
    struct stat status {};
    // Opened read-only, because the caller may not write it: usable only as
    // a file to replace, never to write into.
    bool read_only = false;
};

// The directory of `path`, opened, and its last component in `name`; fails
// as unwritable where the last component is empty, "." or "..".
io_result open_parent(const char *path, file_descriptor &directory, std::string &name);

// Opens `path` for writing without truncating it, created (0666 less the
// umask) when `create` is set and it does not exist. Never blocks: a pipe
// without a reader fails. What is not a regular file gets blocking writes.
// A file the caller may not write is opened read-only, as it may still be
// replaced by rename.
io_result open_for_writing(const char *path, bool create, open_destination &out);

// Puts the content that `write` produces in place of the regular file open
// as `target`, which `path` reaches (through symbolic links too). The new
// file keeps the owner and group (where the caller may set them), the
// permission bits and every extended attribute (ACLs included) of `target`,
// and is on disk before it takes the name. On failure the file stays as it
// was and the temporary file is gone. `live`, when given, holds the
// temporary file while it exists. With `later`, the new file is not synced
// before the rename; its file system is noted in `later` instead, whose
// sync_all then makes it durable. Only where the target is itself a copy
// that can be made again: an original is never replaced unsynced.
io_result replace_file(const char *path, int target, copy_writer write, temp_table *live = nullptr,
                       sync_set *later = nullptr);

// As replace_file, for the file `name` in the open `directory`: only while
// that name holds `target`'s inode, checked before the write and again
// before the rename; a link there is never followed.
io_result replace_file_at(int directory, const char *name, int target, copy_writer write,
                          temp_table *live = nullptr, sync_set *later = nullptr);

// Creates `path`, a name where no file is, with the content that `write`
// produces and the given permission bits, through a temporary file: nothing
// appears at `path` unless all of it was written, and a file that appears
// there meanwhile is kept (the call fails with EEXIST). `live` and `later`
// as for replace_file.
io_result create_file(const char *path, mode_t permissions, copy_writer write, temp_table *live = nullptr,
                      sync_set *later = nullptr);

// As create_file, for `name` in the open `directory`.
io_result create_file_at(int directory, const char *name, mode_t permissions, copy_writer write,
                         temp_table *live = nullptr, sync_set *later = nullptr);

// Puts a new file with the content that `write` produces and the given
// permission bits at `name` in `directory`, in place of what `found` (its
// lstat) says is there: a regular file or a symbolic link, which is neither
// written into nor followed, and whose owner and attributes the new file
// does not take. Fails with EBUSY when the name no longer holds it.
io_result supersede_file_at(int directory, const char *name, const struct stat &found, mode_t permissions,
                            copy_writer write, temp_table *live = nullptr, sync_set *later = nullptr);

} // namespace velmora
