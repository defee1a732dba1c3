// What the tool needs to know about files beyond the library's answers: their
// signature, why the library could not use one, and writing a destination so
// that a failure never leaves a partial or emptied file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tool {

// The library refuses files above this size.
inline constexpr std::uintmax_t FILE_SIZE_LIMIT = 64u << 20;

enum class signature { none, jpeg, png };

// The container that the first bytes of `path` announce; none when it cannot be read.
signature file_signature(const std::string &path);

// Why the library could not use `path`: the system's reason when it cannot be
// opened, or what is wrong with its size or signature. Empty when none of
// these explains the failure.
std::string why_unusable(const std::string &path, bool png_accepted);

// The system's reason when `path` cannot be opened for reading, else empty.
std::string why_unreadable(const std::string &path);

// Lets `write` fill `destination` through a temporary file beside it, which
// replaces the destination only when `write` succeeds (returns an empty
// message); otherwise it is removed and the destination stays as it was. An
// existing destination keeps its permissions and owner, and a symbolic link
// is followed. A destination that exists but is no regular file (a pipe, a
// terminal) is written directly. Returns the failure message, naming the
// file: the one from `write`, or why the destination cannot be written.
std::string write_replacing(const std::string &destination,
                            const std::function<std::string(const std::string &)> &write);

} // namespace tool
