/*
 * Reads and rewrites EXIF payloads and XMP packets without changing their length, so a caller can
 * put the result back over the same bytes. The EXIF functions first locate the TIFF block, then
 * pass it on to have its facts found or blanked. XMP goes through a filter and falls back to
 * emptier content when the result cannot be used.
 */
#include "boxed_metadata.h"

#include "exif_facts.h"
#include "xmp_filter.h"

#include "velmora_exif.h"

#include <algorithm>

namespace privacy {

using velmora::byte_span;
using velmora::fits;

namespace {

// A big-endian TIFF header whose IFD0 follows it, holds no entry and links
// to nothing.
constexpr std::uint8_t EMPTY_TIFF[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};

} // namespace

const std::string EMPTY_XMP_PACKET = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                                     "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/><?xpacket end=\"w\"?>";

std::optional<std::uint64_t> exif_tiff_start(byte_span payload)
{
    if (payload.size() < EXIF_HEADER_OFFSET_SIZE)
        return std::nullopt;
    // Added in 64 bits, so a huge stored offset cannot wrap round to a small start. A stored 6
    // gives 10.
    const std::uint64_t start = EXIF_HEADER_OFFSET_SIZE + std::uint64_t{velmora::read_be32(payload, 0)};
    if (!fits(payload.size(), start, 0))
        return std::nullopt;
    return start;
}

std::optional<fact_list> exif_payload_facts(byte_span payload)
{
    const auto start = exif_tiff_start(payload);
    if (!start)
        return std::nullopt;
    fact_list facts;
    for (const exif_fact &f : find_exif_facts(payload.subspan(*start))) {
        // Blank offsets count from the TIFF header, so the start is added: 20 in a block at 10
        // becomes 30. A fact with no blanks is reported at the block's start.
        const std::uint64_t at = f.blanks.empty() ? 0 : f.blanks.front().offset;
        facts.push_back({"exif." + f.found.where, f.found.what, *start + at, f.found.value});
    }
    return facts;
}

std::vector<std::uint8_t> emptied_exif_payload(std::uint64_t size)
{
    std::vector<std::uint8_t> out(size, 0);
    // Needs 4 + 14 = 18 bytes. The leading four stay zero, an offset that places the header right
    // after them.
    if (size >= EXIF_HEADER_OFFSET_SIZE + sizeof EMPTY_TIFF)
        std::copy(std::begin(EMPTY_TIFF), std::end(EMPTY_TIFF), out.begin() + EXIF_HEADER_OFFSET_SIZE);
    return out;
}

std::optional<std::vector<std::uint8_t>> blanked_exif_payload(byte_span payload, int mode)
{
    const auto start = exif_tiff_start(payload);
    if (!start)
        return std::nullopt;
    std::vector<std::uint8_t> out(payload.begin(), payload.end());
    const byte_span tiff = payload.subspan(*start);
    // Finds facts in the untouched payload and blanks them in the copy; both spans begin at the
    // same start, so offsets agree.
    blank_exif_facts(tiff, std::span<std::uint8_t>(out).subspan(*start), mode);
    return out;
}

std::optional<std::vector<std::uint8_t>> padded_packet(const std::string &packet, std::uint64_t size)
{
    if (packet.size() > size)
        return std::nullopt;
    std::vector<std::uint8_t> out(packet.begin(), packet.end());
    out.resize(size, ' ');
    return out;
}

std::vector<std::uint8_t> same_size_xmp(byte_span packet, int mode, bool &emptied)
{
    emptied = false;
    if (mode != EXIF_STRIP_ALL) {
        const xmp_result xmp = filter_xmp(packet, mode);
        if (xmp.parsed && !xmp.changed)
            return {packet.begin(), packet.end()};
        if (xmp.parsed) {
            // A filtered packet longer than the original cannot fit and is emptied below.
            if (auto out = padded_packet(xmp.packet, packet.size()))
                return *out;
        }
        // Stays false for EXIF_STRIP_ALL, where emptying is the request and not a fallback.
        emptied = true;
    }
    if (auto out = padded_packet(EMPTY_XMP_PACKET, packet.size()))
        return *out;
    return std::vector<std::uint8_t>(packet.size(), ' ');
}

bool all_zero(byte_span bytes)
{
    // Also true for an empty span.
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace privacy
