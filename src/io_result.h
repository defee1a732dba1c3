// Why a file operation failed: which side, and the system's reason. The
// exports reduce it to their plain results; the tool reports it.
#pragma once

namespace velmora {

enum class fault {
    none,
    source,       // the source could not be opened or read: `error` says why
    not_regular,  // the source is a directory, pipe or device
    empty,        // the source holds no byte
    too_large,    // the source is above the size limit
    unrecognised, // the source is neither JPEG nor PNG
    malformed,    // the source's structure ended the copy
    changed,      // the source changed while it was copied
    replaced,     // a walked file is not what its folder's listing named: by a link when `error` is ELOOP
    unwritable,   // the destination could not be opened or created: `error` says why
    destination,  // the destination could not be written: `error` says why
};

struct io_result {
    fault what = fault::none;
    int error = 0; // errno where the system refused, else 0

    explicit operator bool() const { return what == fault::none; }
};

inline io_result source_error(int error)
{
    return {fault::source, error};
}

inline io_result destination_error(int error)
{
    return {fault::destination, error};
}

inline io_result unwritable_error(int error)
{
    return {fault::unwritable, error};
}

} // namespace velmora
