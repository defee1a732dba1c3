/*
 * Lists what a JPEG or PNG held whole in memory still tells, and changes nothing. A JPEG goes to
 * the privacy pass in check-only mode. A PNG is walked here chunk by chunk: EXIF chunks go to the
 * EXIF reader, text chunks are first unpacked and then read as XMP, as a raw profile or by their
 * keyword. Text that cannot be unpacked or parsed becomes an unchecked fact, so a failure shows up
 * in the result. A second walk over the same chunks hands out the first readable EXIF raw profile
 * as a bare TIFF block.
 */
#include "file_check.h"

#include "exif_facts.h"
#include "iptc_filter.h"
#include "jpeg_privacy.h"
#include "xmp_filter.h"

#include "file_io.h"
#include "png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace privacy {
namespace {

using velmora::byte_span;

constexpr std::string_view PNG_EXIF = "eXIf";
constexpr std::string_view PNG_IEND = "IEND";
constexpr std::string_view PNG_XMP_KEYWORD = "XML:com.adobe.xmp";
// ImageMagick's and exiftool's way to keep a JPEG's blocks in PNG text, as
// hexadecimal after a line with the block's name and one with its length.
constexpr std::string_view RAW_PROFILE = "Raw profile type ";
// The length is given because the two zero bytes belong to the header: a view made from the plain
// literal would stop after "Exif".
constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
constexpr std::string_view PHOTOSHOP_RESOURCE = "8BIM";
// The PNG keywords that name the camera: "Source" is the device that made the image.
constexpr std::string_view DEVICE_KEYWORDS[] = {"Source", "Software"};
// The longest keyword the PNG standard allows; a NUL found later than this marks the chunk as
// malformed.
constexpr std::uint64_t MAX_KEYWORD_SIZE = 79;
// A text that inflates past this is refused, not read: a bomb is no photo's.
constexpr std::uint64_t MAX_INFLATED_SIZE = 16 << 20;
// Output grows by one block at a time, so memory follows what the stream really yields.
constexpr std::size_t INFLATE_BLOCK = 64 << 10;
// A longer text is left out of the fact altogether, not cut.
constexpr std::size_t MAX_VALUE_SIZE = 96;

std::string_view as_text(byte_span bytes)
{
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// The zlib stream `data` inflated, whole; nothing when it is broken, cut
// short or too large.
std::optional<std::vector<std::uint8_t>> inflated(byte_span data)
{
    // Zeroed so that zlib finds null allocator fields and uses its own allocators; inflateInit
    // reads them.
    z_stream z{};
    // avail_in is a 32-bit field: a larger size would be cut by the cast below.
    if (data.size() > UINT32_MAX || inflateInit(&z) != Z_OK)
        return std::nullopt;
    // zlib declares its input pointer non-const by default but only reads through it.
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    std::vector<std::uint8_t> out;
    int status = Z_OK;
    // A stream of exactly the limit still gets a round in which to report its end; a larger one
    // stops at most one block past the limit.
    while (status == Z_OK && out.size() <= MAX_INFLATED_SIZE) {
        const std::size_t had = out.size();
        out.resize(had + INFLATE_BLOCK);
        // Set anew in each round, since the resize may have moved the buffer.
        z.next_out = out.data() + had;
        z.avail_out = static_cast<uInt>(INFLATE_BLOCK);
        status = inflate(&z, Z_NO_FLUSH); // Z_BUF_ERROR: the input ran out first
        // Drops the part of the block that was not written: with 1000 bytes of 65536 left over,
        // 64536 are kept.
        out.resize(had + INFLATE_BLOCK - z.avail_out);
    }
    inflateEnd(&z);
    // Z_STREAM_END comes only after zlib has matched the checksum, so a cut or damaged stream ends
    // with another status and is refused.
    if (status != Z_STREAM_END || out.size() > MAX_INFLATED_SIZE)
        return std::nullopt;
    return out;
}

// A text chunk's keyword and its text, inflated where the chunk says so.
struct png_text {
    std::string keyword;
    std::vector<std::uint8_t> text;
    bool in_place = false; // `text` is the chunk's bytes from `text_at` on
    // Counted from the start of the chunk's data, not of the file; stays 0 for inflated text,
    // whose bytes do not occur in the file.
    std::uint64_t text_at = 0;
};

// Nothing when the chunk cannot be read in full.
std::optional<png_text> read_text_chunk(std::string_view type, byte_span data)
{
    const auto nul = std::find(data.begin(), data.end(), 0);
    const auto keyword_size = static_cast<std::uint64_t>(nul - data.begin());
    if (nul == data.end() || keyword_size == 0 || keyword_size > MAX_KEYWORD_SIZE)
        return std::nullopt;
    png_text t;
    t.keyword = std::string(as_text(data.first(keyword_size)));
    // Past the keyword's NUL: for "Source" the size is 6 and the text starts at 7.
    std::uint64_t at = keyword_size + 1;
    bool compressed = type == "zTXt";
    if (type == "zTXt") {
        if (at >= data.size() || data[at] != 0) // method 0, deflate, is the only one
            return std::nullopt;
        ++at;
    } else if (type == "iTXt") {
        // Two bytes follow the keyword: a compression flag, 0 or 1, and a method, which matters
        // only when the flag is 1.
        if (!velmora::fits(data.size(), at, 2) || data[at] > 1 || (data[at] == 1 && data[at + 1] != 0))
            return std::nullopt;
        compressed = data[at] == 1;
        at += 2;
        for (int skipped = 0; skipped < 2; ++skipped) { // language tag, translated keyword
            // `at` may equal the data's size here; the search then covers nothing and the chunk is
            // refused.
            const auto end = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), 0);
            if (end == data.end())
                return std::nullopt;
            at = static_cast<std::uint64_t>(end - data.begin()) + 1;
        }
    }
    // Each branch above leaves `at` no larger than the data's size, so an empty text is valid and
    // gives an empty span.
    const byte_span rest = data.subspan(at);
    if (!compressed) {
        t.text.assign(rest.begin(), rest.end());
        t.in_place = true;
        t.text_at = at;
        return t;
    }
    auto text = inflated(rest);
    if (!text)
        return std::nullopt;
    t.text = std::move(*text);
    return t;
}

// The bytes of a raw profile's hexadecimal text: "\nname\n   length\nhex...".
std::optional<std::vector<std::uint8_t>> raw_profile_bytes(std::string_view text)
{
    // In a blank text this gives npos, which the next search passes on to the test below it.
    std::size_t at = text.find_first_not_of("\n\r ");
    at = text.find('\n', at); // past the name
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t digits = text.find_first_not_of(" \t\r\n", at);
    if (digits == std::string_view::npos)
        return std::nullopt;
    std::uint64_t length = 0;
    std::size_t i = digits;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        length = length * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Tested after each digit, so the number cannot overflow however many digits follow, and
        // the reserve below stays bounded.
        if (length > MAX_INFLATED_SIZE)
            return std::nullopt;
    }
    if (i == digits)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(length);
    int high = -1;
    // Pairs up hex digits across line breaks until the stated length is reached, and ignores what
    // follows. The text "\nexif\n  2\n4d4d" has length 2 and gives the bytes 4D 4D.
    for (; i < text.size() && out.size() < length; ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // Fewer bytes than the stated length mean a text that was cut short.
    if (out.size() != length)
        return std::nullopt;
    return out;
}

// Gives an empty string for a text that is too long or holds a control character. The cast keeps
// bytes from 0x80 up, as in UTF-8, from comparing as negative numbers and being refused.
std::string short_text(std::string_view text)
{
    if (text.size() > MAX_VALUE_SIZE ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return {};
    return std::string(text);
}

// Shared by the check and png_profile_exif, so that both take the same profiles for EXIF.
bool is_exif_profile(std::string_view name)
{
    return name == "exif" || name == "APP1";
}

// The facts of a block kept as a raw profile: EXIF, IPTC (bare or among
// Photoshop's resources) or XMP; nothing for a profile that places nothing,
// an ICC one.
std::optional<fact_list> raw_profile_facts(std::string_view name, byte_span bytes)
{
    fact_list facts;
    if (is_exif_profile(name)) {
        // The header is optional in a profile; without it the block already starts at the TIFF
        // header.
        if (velmora::holds_text_at(bytes, 0, EXIF_HEADER))
            bytes = bytes.subspan(EXIF_HEADER.size());
        for (const exif_fact &f : find_exif_facts(bytes))
            facts.push_back(f.found);
        return facts;
    }
    if (name == "iptc" || name == "8bim") {
        if (!velmora::holds_text_at(bytes, 0, PHOTOSHOP_RESOURCE))
            return find_loose_iptc(bytes);
        // The Photoshop filter takes a payload that opens with the identifier, which the profile
        // lacks, so it is put in front. The shift in offsets does no harm: the caller places each
        // of these facts at the chunk.
        std::vector<std::uint8_t> payload(std::begin(PHOTOSHOP_IDENTIFIER), std::end(PHOTOSHOP_IDENTIFIER));
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        const photoshop_result found = filter_photoshop(payload, CHECK_ONLY);
        if (!found.parsed)
            return std::nullopt;
        return found.facts;
    }
    if (name == "xmp") {
        const xmp_result xmp = filter_xmp(bytes, CHECK_ONLY);
        if (!xmp.parsed)
            return std::nullopt;
        return xmp.facts;
    }
    if (name == "icc" || name == "icm")
        return facts;
    // An unknown profile name is reported by the caller as unchecked, unlike the empty list for
    // ICC.
    return std::nullopt;
}

// Finds XMP stored under some other keyword by how the text opens, after white space.
bool looks_like_xmp(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos &&
           (text.substr(start).starts_with("<?xpacket") || text.substr(start).starts_with("<x:xmpmeta"));
}

// The facts of one text chunk at `at` of the file, named "png.<type>...".
void text_chunk_facts(fact_list &facts, std::string_view type, byte_span data, std::uint64_t at)
{
    const std::string where = "png." + std::string(type);
    const auto text = read_text_chunk(type, data);
    if (!text) {
        facts.push_back({where, fact_kind::unchecked, at});
        return;
    }
    // Text stored as it is can be pointed at exactly: in a tEXt chunk at 100 with the keyword
    // "Source" it starts at 100 + 8 + 7 = 115. Inflated text has only the chunk's own offset.
    const std::uint64_t text_at = text->in_place ? at + velmora::PNG_CHUNK_HEADER_SIZE + text->text_at : at;
    const std::string_view body = as_text(text->text);
    if (text->keyword == PNG_XMP_KEYWORD || looks_like_xmp(body)) {
        const xmp_result xmp = filter_xmp(text->text, CHECK_ONLY);
        // No return here: facts that came back despite the failure are still added below.
        if (!xmp.parsed)
            facts.push_back({where + ".xmp", fact_kind::unchecked, at});
        for (const fact &f : xmp.facts)
            facts.push_back(
                {where + "." + f.where, f.what, text->in_place ? text_at + f.offset : at, f.value});
        return;
    }
    if (text->keyword.starts_with(RAW_PROFILE)) {
        const std::string name = text->keyword.substr(RAW_PROFILE.size());
        const auto bytes = raw_profile_bytes(body);
        const auto found = bytes ? raw_profile_facts(name, *bytes) : std::nullopt;
        if (!found) {
            facts.push_back({where + "." + name, fact_kind::unchecked, at});
            return;
        }
        for (const fact &f : *found)
            facts.push_back({where + "." + name + "." + f.where, f.what, at, f.value});
        return;
    }
    // A keyword that neither the name table nor the device list knows adds no fact.
    std::optional<fact_kind> what = meaning_of_name(text->keyword);
    if (std::find(std::begin(DEVICE_KEYWORDS), std::end(DEVICE_KEYWORDS), text->keyword) !=
        std::end(DEVICE_KEYWORDS))
        what = fact_kind::device;
    if (what)
        facts.push_back({where + "." + text->keyword, *what, at, short_text(body)});
}

// Every fact of a PNG file. A chunk that runs past the file before the end
// chunk leaves the rest unread: the file is unverified, never clean.
fact_list check_png(byte_span file)
{
    fact_list facts;
    const velmora::file_window window = velmora::whole_file(file);
    std::uint64_t at = sizeof velmora::PNG_SIGNATURE;
    bool ended = false;
    while (true) {
        const velmora::png_chunk chunk = velmora::png_read_chunk(window, at);
        // Stops at the first piece that is not a whole chunk, the end of the file included.
        if (chunk.piece != velmora::png_piece::chunk)
            break;
        const std::string_view type(reinterpret_cast<const char *>(file.data() + chunk.pos + 4), 4);
        const byte_span data = file.subspan(chunk.data_pos(), chunk.data_size());
        if (type == PNG_EXIF) {
            for (const exif_fact &f : find_exif_facts(data))
                facts.push_back({"png.eXIf." + f.found.where, f.found.what,
                                 at + velmora::PNG_CHUNK_HEADER_SIZE + f.found.offset, f.found.value});
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            text_chunk_facts(facts, type, data, at);
        } else if (type == PNG_IEND) {
            // The walk goes on past the end chunk, so that chunks placed after it are read too.
            ended = true;
        }
        at += chunk.size;
    }
    // `at` is now the first position where no whole chunk could be read.
    if (at < file.size() && !ended)
        facts.push_back({"png.chunk", fact_kind::unchecked, at});
    return facts;
}

} // namespace

std::optional<std::vector<std::uint8_t>> png_profile_exif(byte_span file)
{
    const velmora::file_window window = velmora::whole_file(file);
    for (std::uint64_t at = sizeof velmora::PNG_SIGNATURE;;) {
        const velmora::png_chunk chunk = velmora::png_read_chunk(window, at);
        if (chunk.piece != velmora::png_piece::chunk)
            return std::nullopt;
        const std::string_view type(reinterpret_cast<const char *>(file.data() + chunk.pos + 4), 4);
        if (type == PNG_IEND)
            return std::nullopt;
        // Moved on before the tests below, so that each `continue` goes to the next chunk.
        at += chunk.size;
        if (type != "tEXt" && type != "zTXt" && type != "iTXt")
            continue;
        const auto text = read_text_chunk(type, file.subspan(chunk.data_pos(), chunk.data_size()));
        if (!text || !text->keyword.starts_with(RAW_PROFILE) ||
            !is_exif_profile(std::string_view(text->keyword).substr(RAW_PROFILE.size())))
            continue;
        auto bytes = raw_profile_bytes(as_text(text->text));
        // An unreadable profile does not end the search; a later one may still serve.
        if (!bytes)
            continue;
        if (velmora::holds_text_at(*bytes, 0, EXIF_HEADER))
            bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(EXIF_HEADER.size()));
        return bytes;
    }
}

// Goes by the signature alone, so it also serves for an image embedded in another file, whose fact
// offsets then count from the embedded image's first byte.
std::optional<fact_list> check_bytes(byte_span file)
{
    if (velmora::has_jpeg_signature(file)) {
        jpeg_outcome found = privacy_pass_jpeg(file, {CHECK_ONLY, false});
        if (!found.readable)
            return std::nullopt;
        return std::move(found.facts);
    }
    if (velmora::has_png_signature(file))
        return check_png(file);
    return std::nullopt;
}

} // namespace privacy
