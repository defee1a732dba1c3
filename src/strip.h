// Writing copies of JPEG and PNG files with their metadata removed: which
// container a source is, its pass into a descriptor, and exif_strip's way
// with the destination path.
#pragma once

#include "file_copy.h"
#include "file_io.h"
#include "io_result.h"
#include "output_file.h"

#include <cstdint>
#include <functional>

namespace velmora {

enum class container { jpeg, png };

bool is_valid_mode(int mode);

// The container that the opened source's signature announces; fails as
// unrecognised or with the read's failure.
io_result recognise_container(byte_reader &file, container &kind);

// Writes the stripped copy of `file` to `out` at its position. Fails with the
// side that failed, as malformed when the source's structure ended the pass
// (what was kept before the fault is written all the same), and as changed
// when the source's size or times moved while it was copied. `ranges` is the
// first way to copy long ranges of the source to `out`; `written`, when
// given, gets how many bytes went to `out`, on failure too. The pass is made
// in place (see below): `file` is not to be read again for its content.
io_result write_stripped(byte_reader &file, container kind, int mode, int out,
                         copy_method ranges = copy_method::copy_file_range, std::uint64_t *written = nullptr);

// The same into `output`, flushed at the end. With `in_place` the bytes
// that modes 1 and 2 zero may be zeroed where the reader holds them, and
// `file` is not to be read again for its content.
io_result write_stripped(byte_reader &file, container kind, int mode, output_file &output,
                         bool in_place = false);

// exif_strip once the mode has passed and the source is open: the copy
// written to `destination`, opened without truncating it. When it is the
// source's own file it is replaced only on success. A distinct file is
// written over from its start and cut to the copy's length, so that it ends
// up holding what an emptied file would; it is emptied when the source
// changed meanwhile.
io_result strip_to_path(byte_reader &file, const char *destination, int mode);

// Writes the copy of the recognised `file` to the descriptor `out`.
using copy_of = std::function<io_result(byte_reader &file, container kind, int out)>;

// Replaces the file at `path` by its copy: the file is read and replaced in
// one descriptor of its folder, so that a folder swapped for a link between
// two opens by name cannot make another file the destination. Fails, and
// changes nothing, when the name no longer holds the file that was read.
// Files above `limit` are refused.
io_result replace_by_copy(const char *path, const copy_of &write, std::uint64_t limit = FILE_SIZE_LIMIT);

// exif_strip onto the path of its source, by replace_by_copy.
io_result strip_onto_itself(const char *path, int mode);

// exif_strip: 0 when the stripped copy of `source` was written whole to
// `destination`, -1 otherwise.
int strip_file(const char *source, const char *destination, int mode);

} // namespace velmora
