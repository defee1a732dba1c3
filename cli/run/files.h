// What the tool needs to know about files beyond the library's walks: their
// signature, why one could not be used, and where a copy goes.
#pragma once

#include "inputs.h"
#include "io_result.h"
#include "safe_replace.h"

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/types.h>

namespace tool {

// `other`: a photo format of the scrub engine's beside JPEG and PNG.
enum class signature { none, jpeg, png, other, unreadable };

// The temporary files the tool's copies are written through, for the signal
// handler that removes them.
extern velmora::temp_table g_temp_files;

// The container that the first bytes of `source` announce; unreadable, with
// the reason in `reason`, when they cannot be read. Never waits on a pipe.
signature file_signature(const input &source, std::string &reason);

// The system's reason when `path` cannot be opened for reading, else empty.
std::string why_unreadable(const std::string &path);

// Why a source failed, for a message after its name.
std::string source_reason(const velmora::io_result &failure, bool png_accepted);

// The message for an exception met while working on `subject` (empty for
// none): the path and the system's reason, never the wording of the C++
// library around them.
std::string exception_message(const std::exception &error, const std::string &subject);

// The message for a failed copy from `source` to `destination`, naming the
// side that failed.
std::string copy_failure(const velmora::io_result &failure, const std::string &source,
                         const std::string &destination);

// How a copy meets its destination.
struct copy_options {
    mode_t permissions = 0; // of a new file
    // An existing regular file may be replaced; otherwise it fails as
    // unwritable with EEXIST.
    bool replace = false;
    // The access and modification times to give a file that is created or
    // replaced; null for the time of the write.
    const struct timespec *times = nullptr;
    // Where a copy's file system is noted instead of syncing the copy, for
    // one sync at the end of the run; null to sync each file before its rename.
    velmora::sync_set *later = nullptr;
};

// Lets `write` fill `destination`. A regular file there is replaced only when
// all was written, keeping its owner, permissions and attributes (a symbolic
// link is followed); a new one gets `options.permissions` and appears only
// when all was written; "-" (standard output), /dev/stdout, /dev/fd/N and
// what is not a regular file (a pipe, a terminal) are written directly,
// where they stand.
velmora::io_result write_copy(const std::string &destination, const copy_options &options,
                              velmora::copy_writer write);

// The error of a copy refused because its name holds what is not a regular
// file (a pipe, a device, a socket): nothing is written there.
inline constexpr int NOT_REGULAR_THERE = -3;

// Lets `write` fill a new file named `name` in `directory`, which appears
// only when all was written. What the name holds is never written into nor
// followed: a regular file or a symbolic link there is replaced by the new
// file with `options.replace` (the new file has `options.permissions` and
// nothing of the old one), and is kept otherwise; anything else is refused.
velmora::io_result write_copy_at(const folder &directory, const std::string &name,
                                 const copy_options &options, velmora::copy_writer write);

// Lets `write` fill the replacement of the source `file`, open as `source`:
// a walked file only in the folder it was found in and while its name
// there still holds the file that was read; a named file where its path
// leads. It keeps the owner, permissions and attributes of the original.
velmora::io_result replace_source(const input &file, int source, const copy_options &options,
                                  velmora::copy_writer write);

// The folder that copies go to, opened once by the name the user gave it
// (made where it is missing), and the folders below it, each made and
// entered through its parent's descriptor, never through a link.
class output_tree {
  public:
    explicit output_tree(const std::string &path);
    output_tree(const output_tree &) = delete;
    output_tree &operator=(const output_tree &) = delete;

    // Why the folder could not be made or opened; empty when it is open.
    const std::string &error() const { return error_; }
    file_id id() const { return root_->id; }

    // The folder at `relative` below it ("" for itself), made where missing;
    // null, and the message in `problem`, where it cannot be.
    folder_ref folder_for(std::string_view relative, std::string &problem);

  private:
    std::string path_;
    std::string error_;
    folder_ref root_;
    std::mutex lock_;
    std::unordered_map<std::string, folder_ref> made_;
};

} // namespace tool
