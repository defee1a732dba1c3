#include "strip.h"

#include "jpeg_strip.h"
#include "output_file.h"
#include "pass_output.h"
#include "png_strip.h"
#include "safe_replace.h"
#include "velmora_exif.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

bool is_valid_mode(int mode)
{
    return static_cast<unsigned>(mode) <= static_cast<unsigned>(EXIF_STRIP_GPS_AND_DEVICE);
}

io_result recognise_container(byte_reader &file, container &kind)
{
    // A copy needs every byte: a file that fits the window comes in with
    // the first read, and nothing is read twice.
    if (file.size() <= READ_WINDOW_SIZE)
        file.set_read_ahead(file.size());
    const auto head = read_signature_bytes(file);
    if (!head)
        return file.read_failure() ? io_result{fault::unrecognised, 0} : file.read_failure();
    if (has_jpeg_signature(*head))
        kind = container::jpeg;
    else if (has_png_signature(*head))
        kind = container::png;
    else
        return {fault::unrecognised, 0};
    // The chunk walk visits every chunk of the file, so it reads whole
    // windows; the segment walk stops at the scan, and what follows is
    // copied in the kernel.
    if (kind == container::png && file.size() > READ_WINDOW_SIZE)
        file.set_read_ahead(READ_WINDOW_SIZE);
    return {};
}

// What a walk kept is written even when it stops early, as a failed walk
// leaves the destination holding everything before the fault.
io_result write_stripped(byte_reader &file, container kind, int mode, output_file &output, bool in_place)
{
    pass_output pass(file, output, in_place);
    const bool walked = kind == container::jpeg ? walk_jpeg(file, mode, pass) : walk_png(file, pass);
    const bool kept = pass.flush();
    if (const io_result flushed = output.flush(); !flushed)
        return flushed;
    if (!pass.failure())
        return pass.failure();
    if (!file.unchanged())
        return {fault::changed, 0};
    return walked && kept ? io_result{} : io_result{fault::malformed, 0};
}

io_result write_stripped(byte_reader &file, container kind, int mode, int out, copy_method ranges,
                         std::uint64_t *written)
{
    output_file output(out, file.size(), ranges);
    const io_result result = write_stripped(file, kind, mode, output, true);
    if (written != nullptr)
        *written = output.written();
    return result;
}

io_result strip_to_path(byte_reader &file, const char *destination, int mode)
{
    container kind{};
    if (const io_result recognised = recognise_container(file, kind); !recognised)
        return recognised;
    open_destination out;
    if (const io_result opened = open_for_writing(destination, true, out); !opened)
        return opened;
    struct stat source {};
    const bool same = file.status(source) && S_ISREG(out.status.st_mode) &&
                      source.st_dev == out.status.st_dev && source.st_ino == out.status.st_ino;
    if (same)
        return replace_file(destination, file.descriptor(),
                            [&](int fd) { return write_stripped(file, kind, mode, fd); });
    if (out.read_only)
        return unwritable_error(EACCES);
    const bool regular = S_ISREG(out.status.st_mode);
    // The kernel copies between two files of one file system; elsewhere
    // asking it first only costs a refused call.
    const bool one_file_system = regular && source.st_dev == out.status.st_dev;
    // Written over, not emptied first: the pages of an existing file are
    // used again, and a file no longer than the copy needs no cut at all.
    std::uint64_t length = 0;
    const io_result written =
        write_stripped(file, kind, mode, out.fd.get(),
                       one_file_system ? copy_method::copy_file_range : copy_method::sendfile, &length);
    // A copy of a file that changed meanwhile may hold what it was meant to
    // lose: none of it stays.
    const bool changed = written.what == fault::changed;
    if (changed)
        length = 0;
    const bool cut = changed || static_cast<std::uint64_t>(out.status.st_size) > length;
    if (regular && cut && ::ftruncate(out.fd.get(), static_cast<off_t>(length)) != 0 && written)
        return destination_error(errno);
    if (!written)
        return written;
    return ::close(out.fd.release()) == 0 ? io_result{} : destination_error(errno);
}

io_result replace_by_copy(const char *path, const copy_of &write, std::uint64_t limit)
{
    file_descriptor directory;
    std::string name;
    if (const io_result opened = open_parent(path, directory, name); !opened)
        return opened.error == EISDIR ? io_result{fault::not_regular, 0} : source_error(opened.error);
    io_result why;
    auto file = byte_reader::adopt(file_descriptor{open_for_reading(directory.get(), name.c_str(), 0)}, &why,
                                   nullptr, limit);
    if (!file)
        return why;
    container kind{};
    if (const io_result recognised = recognise_container(*file, kind); !recognised)
        return recognised;
    const auto fill = [&](int fd) { return write(*file, kind, fd); };
    struct stat named {};
    if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return unwritable_error(errno);
    // Through a link the file lies in another folder, which replace_file
    // finds and checks against the file that was read.
    if (S_ISLNK(named.st_mode))
        return replace_file(path, file->descriptor(), fill);
    return replace_file_at(directory.get(), name.c_str(), file->descriptor(), fill);
}

io_result strip_onto_itself(const char *path, int mode)
{
    return replace_by_copy(path, [mode](byte_reader &file, container kind, int fd) {
        return write_stripped(file, kind, mode, fd);
    });
}

int strip_file(const char *source, const char *destination, int mode)
{
    if (!is_valid_mode(mode) || destination == nullptr)
        return -1;
    if (source != nullptr && std::strcmp(source, destination) == 0)
        return strip_onto_itself(source, mode) ? 0 : -1;
    auto file = byte_reader::open(source);
    return file && strip_to_path(*file, destination, mode) ? 0 : -1;
}

} // namespace velmora
