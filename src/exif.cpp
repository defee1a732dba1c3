// The exported functions.
#include "velmora_exif.h"

#include "exif.h"
#include "file_io.h"
#include "gps_probe.h"
#include "json.h"
#include "strip.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using namespace velmora;

namespace {

constexpr char VERSION_TEXT[] = "1.0.0";
constexpr std::size_t SIGNATURE_PROBE_SIZE = sizeof(PNG_SIGNATURE);

} // namespace

extern "C" const char *exif_version(void) noexcept
{
    return VERSION_TEXT;
}

extern "C" int exif_supported(const char *path) noexcept
{
    if (path == nullptr)
        return 0;
    // Whatever the file is, neither the open nor the one read may wait: a
    // pipe answers with what it holds at once.
    const file_descriptor file{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!file)
        return 0;
    std::uint8_t head[SIGNATURE_PROBE_SIZE];
    ssize_t got = 0;
    do
        got = ::read(file.get(), head, sizeof head);
    while (got < 0 && errno == EINTR);
    // Zero means an empty file, and a negative count a read that failed, as on a directory or on a
    // pipe that has a writer but holds nothing yet. Both answer 0.
    if (got <= 0)
        return 0;
    // The read may bring fewer bytes than head holds, so the span stops at got: the rest of the
    // array is uninitialised.
    const byte_span bytes{head, static_cast<std::size_t>(got)};
    return has_jpeg_signature(bytes) || has_png_signature(bytes) ? 1 : 0;
}

extern "C" const char *exif_read(const char *path) noexcept
{
    auto file = byte_reader::open(path);
    // The report goes to g_json_buf, so it outlives the reader, and the next report made there
    // overwrites it.
    return file ? read_exif_report(*file) : write_json_text(JSON_ERROR_CANNOT_OPEN);
}

extern "C" int exif_has_gps(const char *path) noexcept
{
    auto file = byte_reader::open(path);
    // A path that byte_reader::open refuses, such as null or an empty file, answers -1.
    return file ? jpeg_has_gps(*file) : -1;
}

extern "C" int exif_strip(const char *source, const char *destination, int mode) noexcept
{
    return strip_file(source, destination, mode);
}
