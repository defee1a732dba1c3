// What the tool needs to know about files beyond the library's walks: their
// signature, why one could not be used, and where a copy goes.
#pragma once

#include "io_result.h"
#include "safe_replace.h"

#include <string>

#include <sys/types.h>

namespace tool {

enum class signature { none, jpeg, png, unreadable };

// The temporary files the tool's copies are written through, for the signal
// handler that removes them.
extern velmora::temp_table g_temp_files;

// The container that the first bytes of `path` announce; unreadable, with
// the system's reason in `reason`, when they cannot be read. Never waits on
// a pipe.
signature file_signature(const std::string &path, std::string &reason);

// The system's reason when `path` cannot be opened for reading, else empty.
std::string why_unreadable(const std::string &path);

// Why a source failed, for a message after its name.
std::string source_reason(const velmora::io_result &failure, bool png_accepted);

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

} // namespace tool
