#include "strip.h"

#include "file_io.h"
#include "jpeg_scan.h"
#include "tiff.h"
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

constexpr std::uint64_t JPEG_MARKER_SIZE = 2;
constexpr std::uint16_t JPEG_MIN_SEGMENT_LENGTH = 2;

constexpr std::uint64_t PNG_CHUNK_OVERHEAD = 12; // length, type and CRC
constexpr std::uint64_t PNG_CHUNK_TYPE_OFFSET = 4;
constexpr std::uint64_t PNG_CHUNK_TYPE_SIZE = 4;
constexpr const char *PNG_DROPPED_CHUNKS[] = {"eXIf", "tEXt", "iTXt", "zTXt"};

// Values of at most this many bytes sit in the entry's own field.
constexpr std::uint64_t IFD_INLINE_VALUE_SIZE = 4;

constexpr mode_t PERMISSION_BITS = 07777;
constexpr char TEMP_SUFFIX[] = ".XXXXXX";

enum class container { jpeg, png };

bool write_bytes(std::FILE *out, byte_span bytes)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

// Where a pass writes. Kept bytes of the source gather into one run, written
// when a piece that does not follow it is kept, other bytes are written or
// the pass ends: neighbouring chunks and segments go out together, and a long
// run from file to file in the kernel. Before the reader's window moves on,
// the part of the run in it is written from memory, and the next window
// starts where the run goes on, so that a kept byte comes into memory at
// most once.
class pass_output {
  public:
    pass_output(byte_reader &file, std::FILE *out) : file_(file), out_(out) {}

    std::optional<byte_span> read(std::uint64_t pos, std::uint64_t n)
    {
        if (file_.held(pos) >= n)
            return file_.bytes(pos, n);
        if (!write_held_part())
            return std::nullopt;
        if (run_length_ > 0 && run_start_ <= pos && pos + n - run_start_ <= READ_WINDOW_SIZE &&
            !file_.bytes(run_start_, pos + n - run_start_))
            return std::nullopt;
        return file_.bytes(pos, n);
    }

    bool keep(std::uint64_t pos, std::uint64_t n)
    {
        if (run_length_ > 0 && run_start_ + run_length_ != pos && !flush())
            return false;
        if (run_length_ == 0)
            run_start_ = pos;
        run_length_ += n;
        return true;
    }

    bool write(byte_span bytes) { return flush() && write_bytes(out_, bytes); }

    bool flush()
    {
        const std::uint64_t length = std::exchange(run_length_, 0);
        return length == 0 || file_.copy_to(out_, run_start_, length);
    }

  private:
    bool write_held_part()
    {
        const std::uint64_t held = std::min(run_length_, file_.held(run_start_));
        if (held == 0)
            return true;
        const bool ok = file_.copy_to(out_, run_start_, held);
        run_start_ += held;
        run_length_ -= held;
        return ok;
    }

    byte_reader &file_;
    std::FILE *out_;
    std::uint64_t run_start_ = 0;
    std::uint64_t run_length_ = 0;
};

// Zeroes `size` bytes at `offset` of the block when they lie wholly within
// it. The header is never zeroed: the IFD0 offset must stay valid.
void zero_within(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t size)
{
    if (!fits(out.size(), offset, size))
        return;
    const std::uint64_t start = std::max(offset, TIFF_HEADER_SIZE);
    const std::uint64_t end = offset + size;
    if (start < end)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
                  out.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
}

// The GPS directory at `offset` with the values its entries keep outside
// themselves, and its link.
void zero_gps_directory(byte_span tiff, std::span<std::uint8_t> out, std::uint64_t offset, bool big_endian)
{
    const auto dir = read_ifd(tiff, offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(tiff, *dir, i), big_endian);
        const std::uint64_t size = tiff_type_size(entry.type) * entry.count;
        if (size > IFD_INLINE_VALUE_SIZE)
            zero_within(out, entry.value, size);
    }
    const std::uint64_t end = ifd_entry_offset(*dir, dir->count);
    zero_within(out, dir->offset, end - dir->offset);
    zero_within(out, end, IFD_LINK_SIZE);
}

bool is_device_tag(std::uint16_t tag)
{
    return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_SOFTWARE;
}

bool is_valid_mode(int mode)
{
    return static_cast<unsigned>(mode) <= static_cast<unsigned>(EXIF_STRIP_GPS_AND_DEVICE);
}

// An EXIF segment under modes 1 and 2: blanked in a working copy of its own.
bool write_blanked_exif(byte_span segment, int mode, pass_output &out)
{
    const std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[segment.size()]);
    if (!copy)
        return false;
    const std::span<std::uint8_t> blanked{copy.get(), segment.size()};
    std::copy(segment.begin(), segment.end(), blanked.begin());
    blank_exif_tiff(segment.subspan(EXIF_TIFF_START), blanked.subspan(EXIF_TIFF_START), mode);
    return out.write(blanked);
}

// The segment read at pos.
bool write_segment(byte_span segment, std::uint64_t pos, std::uint8_t code, int mode, pass_output &out)
{
    const std::uint16_t length = read_be16(segment, 2);
    if (!jpeg_is_exif_segment(segment, 0, code, length))
        return out.keep(pos, segment.size());
    if (mode == EXIF_STRIP_ALL)
        return true;
    return write_blanked_exif(segment, mode, out);
}

bool png_chunk_is_dropped(byte_span type)
{
    return std::any_of(std::begin(PNG_DROPPED_CHUNKS), std::end(PNG_DROPPED_CHUNKS), [&](const char *name) {
        return std::memcmp(type.data(), name, PNG_CHUNK_TYPE_SIZE) == 0;
    });
}

// The JPEG pass from just after SOI to its end; keeps SOI too. True when
// the pass came to a normal end.
bool walk_jpeg(byte_reader &file, int mode, pass_output &out)
{
    const std::uint64_t size = file.size();
    if (!out.keep(0, JPEG_MARKER_SIZE))
        return false;
    std::uint64_t pos = JPEG_MARKER_SIZE;
    while (fits(size, pos, JPEG_MARKER_SIZE)) {
        const auto marker = out.read(pos, std::min(size - pos, JPEG_SEGMENT_HEADER_SIZE));
        if (!marker)
            return false;
        if ((*marker)[0] != JPEG_MARKER)
            return out.keep(pos, size - pos);
        const std::uint8_t code = (*marker)[1];
        if (jpeg_is_standalone(code)) {
            if (!out.keep(pos, JPEG_MARKER_SIZE))
                return false;
            pos += JPEG_MARKER_SIZE;
            continue;
        }
        if (code == JPEG_EOI)
            return out.keep(pos, JPEG_MARKER_SIZE);
        if (code == JPEG_SOS)
            return out.keep(pos, size - pos);
        if (marker->size() < JPEG_SEGMENT_HEADER_SIZE)
            return false;
        const std::uint16_t length = read_be16(*marker, 2);
        if (length < JPEG_MIN_SEGMENT_LENGTH || !fits(size, pos + JPEG_MARKER_SIZE, length))
            return false;
        const auto segment = out.read(pos, JPEG_MARKER_SIZE + length);
        if (!segment || !write_segment(*segment, pos, code, mode, out))
            return false;
        pos += segment->size();
    }
    // A single last byte is dropped.
    return true;
}

// The PNG chunk walk: the signature and every whole chunk except the
// metadata ones. False only when a read or write failed.
bool walk_png(byte_reader &file, pass_output &out)
{
    const std::uint64_t size = file.size();
    if (!out.keep(0, sizeof PNG_SIGNATURE))
        return false;
    std::uint64_t pos = sizeof PNG_SIGNATURE;
    // A cut-off chunk and the bytes after the last whole chunk are dropped.
    while (fits(size, pos, PNG_CHUNK_OVERHEAD)) {
        const auto head = out.read(pos, PNG_CHUNK_TYPE_OFFSET + PNG_CHUNK_TYPE_SIZE);
        if (!head)
            return false;
        const std::uint64_t chunk_size = PNG_CHUNK_OVERHEAD + read_be32(*head, 0);
        if (!fits(size, pos, chunk_size))
            break;
        if (!png_chunk_is_dropped(head->subspan(PNG_CHUNK_TYPE_OFFSET, PNG_CHUNK_TYPE_SIZE)) &&
            !out.keep(pos, chunk_size))
            return false;
        pos += chunk_size;
    }
    return true;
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

void blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    const auto header = read_tiff_header(tiff, byte_order_rule::lenient);
    if (!header || out.size() != tiff.size())
        return;
    const bool big_endian = header->big_endian;
    const auto dir = read_ifd(tiff, header->ifd0_offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(tiff, *dir, i), big_endian);
        if (entry.tag == TAG_GPS_POINTER) {
            zero_gps_directory(tiff, out, entry.value, big_endian);
        } else if (mode == EXIF_STRIP_GPS_AND_DEVICE && is_device_tag(entry.tag)) {
            if (entry.count > IFD_INLINE_VALUE_SIZE)
                zero_within(out, entry.value, entry.count);
        } else {
            continue;
        }
        const std::uint64_t at = ifd_entry_offset(*dir, i);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), IFD_ENTRY_SIZE, std::uint8_t{0});
    }
}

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
