/*
 * Reads standard input whole into memory, and opens an input either by its path or over those
 * bytes. A reader over standard input refers to the buffer, so the standard_input must outlive it.
 */
#include "sources.h"

#include <cerrno>

#include <unistd.h>

namespace tool {
namespace {

constexpr std::size_t READ_PIECE = 64 << 10;

} // namespace

standard_input read_standard_input()
{
    standard_input in;
    for (;;) {
        const std::size_t used = in.bytes.size();
        if (used > velmora::FILE_SIZE_LIMIT) {
            in.failure = {velmora::fault::too_large, 0};
            break;
        }
        in.bytes.resize(used + READ_PIECE);
        const ssize_t got = ::read(STDIN_FILENO, in.bytes.data() + used, READ_PIECE);
        if (got < 0 && errno == EINTR) {
            in.bytes.resize(used);
            continue;
        }
        // Trims the piece to what arrived: with 100 bytes held and 30 read, the size becomes 130;
        // at the end or on an error it goes back to 100.
        in.bytes.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0)
            in.failure = velmora::source_error(errno);
        if (got <= 0)
            break;
    }
    if (in.failure && in.bytes.empty())
        in.failure = {velmora::fault::empty, 0};
    if (!in.failure)
        in.bytes.clear();
    return in;
}

std::optional<velmora::byte_reader> open_source(const input &file, const standard_input &in,
                                                velmora::io_result &why)
{
    if (!file.standard_input)
        return velmora::byte_reader::open(file.path.c_str(), &why);
    if (!in.failure) {
        why = in.failure;
        return std::nullopt;
    }
    return velmora::byte_reader(velmora::byte_span{in.bytes.data(), in.bytes.size()});
}

} // namespace tool
