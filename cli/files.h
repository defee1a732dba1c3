// What the tool needs to know about files beyond the library's walks: their
// signature, why one could not be used, and where a copy goes.
#pragma once

#include "io_result.h"
#include "safe_replace.h"

#include <string>

#include <sys/types.h>

namespace tool {

enum class signature { none, jpeg, png };

// The temporary files the tool's copies are written through, for the signal
// handler that removes them.
extern velmora::temp_table g_temp_files;

// The container that the first bytes of `path` announce; none when it cannot
// be read. Never waits on a pipe.
signature file_signature(const std::string &path);

// The system's reason when `path` cannot be opened for reading, else empty.
std::string why_unreadable(const std::string &path);

// Why a source failed, for a message after its name.
std::string source_reason(const velmora::io_result &failure, bool png_accepted);

// The message for a failed copy from `source` to `destination`, naming the
// side that failed.
std::string copy_failure(const velmora::io_result &failure, const std::string &source,
                         const std::string &destination);

// Lets `write` fill `destination`. A regular file there is replaced only when
// all was written, keeping its owner, permissions and attributes (a symbolic
// link is followed); a new one gets `permissions` and appears only when all
// was written; /dev/stdout, /dev/fd/N and what is not a regular file (a pipe,
// a terminal) are written directly, where they stand.
velmora::io_result write_copy(const std::string &destination, mode_t permissions, velmora::copy_writer write);

} // namespace tool
