#include "strip.h"

#include "file_io.h"
#include "jpeg_strip.h"
#include "pass_output.h"
#include "png_strip.h"
#include "velmora_exif.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr mode_t PERMISSION_BITS = 07777;
constexpr char TEMP_SUFFIX[] = ".XXXXXX";

enum class container { jpeg, png };

bool is_valid_mode(int mode)
{
    return static_cast<unsigned>(mode) <= static_cast<unsigned>(EXIF_STRIP_GPS_AND_DEVICE);
}

// What a walk kept is written even when it stops early, as a failed walk
// leaves the destination holding everything before the fault.
bool run_pass(byte_reader &file, container kind, int mode, std::FILE *out)
{
    pass_output output(file, out);
    const bool walked = kind == container::jpeg ? walk_jpeg(file, mode, output) : walk_png(file, output);
    const bool flushed = output.flush();
    return walked && flushed;
}

// A larger buffer than the stream's own, so that the pieces a small file
// is written in go out in one write. It must outlive the stream; without
// it the stream keeps its own.
std::unique_ptr<char[]> buffer_output(std::FILE *out)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[WRITE_BUFFER_SIZE]);
    if (buffer && std::setvbuf(out, buffer.get(), _IOFBF, WRITE_BUFFER_SIZE) != 0)
        buffer.reset();
    return buffer;
}

// Closes `out` whatever happened; true when the pass and the close succeeded.
bool finish(std::FILE *out, bool ok)
{
    const bool closed = std::fclose(out) == 0;
    return ok && closed;
}

// The destination is looked at first: most often it does not exist yet, and
// the source's status is then not needed.
bool same_file(const byte_reader &file, const char *source, const char *destination,
               struct stat &source_status)
{
    struct stat destination_status {};
    return ::stat(destination, &destination_status) == 0 &&
           (file.status(source_status) || ::stat(source, &source_status) == 0) &&
           source_status.st_dev == destination_status.st_dev &&
           source_status.st_ino == destination_status.st_ino;
}

// "<dir>/.<name>.XXXXXX" for the file at `target`, an absolute path.
bool temp_template(const char *target, char (&temp)[PATH_MAX])
{
    const char *slash = std::strrchr(target, '/');
    if (slash == nullptr)
        return false;
    const auto dir_length = static_cast<std::size_t>(slash - target) + 1;
    const std::size_t name_length = std::strlen(slash + 1);
    if (dir_length + 1 + name_length + sizeof TEMP_SUFFIX > sizeof temp)
        return false;
    char *p = std::copy_n(target, dir_length, temp);
    *p++ = '.';
    p = std::copy_n(slash + 1, name_length, p);
    std::memcpy(p, TEMP_SUFFIX, sizeof TEMP_SUFFIX);
    return true;
}

// Writes the copy to a temporary file beside the real file that
// `destination` reaches, and renames it over that file only when all of it
// is written and on disk. On failure the original stays and the temporary
// file is removed.
int strip_in_place(byte_reader &file, container kind, int mode, const char *destination, mode_t permissions)
{
    char target[PATH_MAX];
    char temp[PATH_MAX];
    if (::realpath(destination, target) == nullptr || !temp_template(target, temp))
        return -1;
    const int fd = ::mkstemp(temp);
    if (fd < 0)
        return -1;
    std::FILE *out = ::fdopen(fd, "wb");
    if (out == nullptr) {
        ::close(fd);
        ::unlink(temp);
        return -1;
    }
    const auto buffer = buffer_output(out);
    bool ok = ::fchmod(fd, permissions) == 0 && run_pass(file, kind, mode, out) && std::fflush(out) == 0 &&
              ::fsync(fd) == 0;
    ok = finish(out, ok) && std::rename(temp, target) == 0;
    if (!ok)
        ::unlink(temp);
    return ok ? 0 : -1;
}

} // namespace

int strip_reader(byte_reader &file, const char *source, const char *destination, int mode)
{
    const auto head = read_signature_bytes(file);
    if (!head)
        return -1;
    container kind{};
    if (has_jpeg_signature(*head))
        kind = container::jpeg;
    else if (has_png_signature(*head))
        kind = container::png;
    else
        return -1;
    // The chunk walk visits every chunk of the file, so it reads whole
    // windows; the segment walk stops at the scan, and what follows is
    // copied in the kernel.
    if (kind == container::png)
        file.set_read_ahead(READ_WINDOW_SIZE);

    struct stat source_status {};
    if (same_file(file, source, destination, source_status))
        return strip_in_place(file, kind, mode, destination, source_status.st_mode & PERMISSION_BITS);

    std::FILE *out = std::fopen(destination, "wb");
    if (out == nullptr)
        return -1;
    const auto buffer = buffer_output(out);
    return finish(out, run_pass(file, kind, mode, out)) ? 0 : -1;
}

int strip_file(const char *source, const char *destination, int mode)
{
    if (!is_valid_mode(mode) || destination == nullptr)
        return -1;
    auto file = byte_reader::open(source);
    return file ? strip_reader(*file, source, destination, mode) : -1;
}

} // namespace velmora
