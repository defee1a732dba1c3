// Opening what a command reads: a named file, or standard input ("-"),
// which the library's calls cannot name and which is read once, into memory.
#pragma once

#include "file_io.h"
#include "inputs.h"
#include "io_result.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace tool {

// The bytes of standard input, or why they cannot be used.
struct standard_input {
    std::vector<std::uint8_t> bytes;
    velmora::io_result failure;
};

// Reads standard input to its end, by the limits the library puts on files.
standard_input read_standard_input();

// A file that a walk found, opened through its folder's descriptor with
// `access` (O_RDONLY or O_RDWR), never waiting on a pipe, never through a
// link unless the walk follows links, and only when it is still the file the
// listing named; -1 and the reason in `why` otherwise. `status`, when given,
// gets the open file's.
velmora::file_descriptor open_walked(const input &file, int access, velmora::io_result &why,
                                     struct stat *status = nullptr);

// The input opened as the library opens a file; nothing, and the reason in
// `why`, when it cannot be. `in` must outlive the reader of "-".
std::optional<velmora::byte_reader> open_source(const input &file, const standard_input &in,
                                                velmora::io_result &why);

// Whether the opened file's first bytes announce JPEG (`jpeg`) or PNG, the
// containers strip takes; unrecognised, or the read's failure, otherwise.
velmora::io_result recognise_jpeg_or_png(velmora::byte_reader &file, bool &jpeg);

// The whole of an opened file, in memory; nothing when it cannot be read.
std::optional<velmora::loaded_file> load_whole(velmora::byte_reader &file);

} // namespace tool
