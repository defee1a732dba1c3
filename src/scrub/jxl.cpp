/*
 * Reads and rewrites JPEG XL files by walking the container's boxes and sorting each one: picture
 * and container boxes are copied, metadata boxes go to the EXIF or XMP parser, and a
 * brotli-compressed box is opened first and then treated by its inner type. Checking and scrubbing
 * share the same box walk and the same list of kept boxes. A scrub builds its copy in memory and
 * then runs the check over it before handing it out. A bare codestream has no boxes, so it yields
 * no facts and is copied unchanged.
 */
#include "jxl.h"

#include "boxed_metadata.h"
#include "boxes.h"
#include "xmp_filter.h"

#include "velmora_exif.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace privacy {

using velmora::byte_span;

namespace {

// The signature is itself a whole box: its size field 0x0C is 12, the length of this array. The
// box walk therefore starts at offset 0 and meets it as the first box.
constexpr std::uint8_t CONTAINER_SIGNATURE[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr std::uint8_t CODESTREAM_SIGNATURE[] = {0xFF, 0x0A};
constexpr std::uint64_t INNER_TYPE_SIZE = 4;
// No metadata box a photo carries comes near this once decompressed.
constexpr std::size_t MAX_DECOMPRESSED = 64u << 20;

// The boxes that draw the picture or describe the container: kept as they are.
// Not `jbrd`: beside what rebuilds a JPEG's scan it holds the JPEG's other
// segments, IPTC place names among them, in a form not read here.
constexpr std::string_view KEPT[] = {"JXL ", "ftyp", "jxll", "jxli", "jxlc", "jxlp", "jhgm", "free", "skip"};

bool is_container(byte_span file)
{
    return velmora::begins_with(file, CONTAINER_SIGNATURE);
}

byte_span payload_of(byte_span file, const box &b)
{
    return file.subspan(b.payload_offset(), b.payload_size());
}

// What a `brob` box holds: its inner type and, when it decompresses within
// the limit, the payload.
struct compressed_box {
    // Points into the file's bytes, so it is valid only as long as they are. It is set even when
    // decompression fails, which lets a note name the box.
    std::string_view type;
    std::optional<std::vector<std::uint8_t>> payload;
};

// Returns nothing for a damaged or cut-off stream, for one with bytes left behind its end, and for
// one that still wants room past the limit.
std::optional<std::vector<std::uint8_t>> decompress(byte_span data)
{
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t in_left = data.size();
    const std::uint8_t *in = data.data();
    constexpr std::size_t CHUNK = 1u << 16;
    for (;;) {
        // Each round grows the buffer by a chunk and then trims what the decoder left unused. If
        // the first round fills 65536 bytes and the second leaves 60000 free, the size ends at
        // 131072 - 60000 = 71072.
        const std::size_t done = out.size();
        out.resize(done + CHUNK);
        std::size_t out_left = CHUNK;
        // Taken anew each round, because the resize may have moved the buffer.
        std::uint8_t *next = out.data() + done;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
        out.resize(done + CHUNK - out_left);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return in_left == 0 ? std::optional(std::move(out)) : std::nullopt;
        // All input is handed over at once, so a request for more input means that the stream is
        // cut off. The limit is tested between chunks, so a result can exceed it by up to one
        // chunk.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || out.size() > MAX_DECOMPRESSED)
            return std::nullopt;
    }
}

// A payload too short for the inner type gives an empty type and no payload, which callers handle
// like a failed decompression.
compressed_box open_compressed(byte_span file, const box &b)
{
    const byte_span payload = payload_of(file, b);
    if (payload.size() < INNER_TYPE_SIZE)
        return {};
    return {std::string_view(reinterpret_cast<const char *>(payload.data()), INNER_TYPE_SIZE),
            decompress(payload.subspan(INNER_TYPE_SIZE))};
}

template <std::size_t N> bool one_of(std::string_view type, const std::string_view (&set)[N])
{
    return std::find(std::begin(set), std::end(set), type) != std::end(set);
}

// The view points into the box passed in, which must outlive it.
std::string_view type_of(const box &b)
{
    return {b.type.data(), b.type.size()};
}

// The facts of one metadata payload of `type`, offsets from `base`; those of
// a compressed payload all at `base`, the box's start.
void payload_facts(std::string_view type, byte_span payload, std::uint64_t base, bool compressed,
                   const std::string &where, fact_list &facts)
{
    // With a base of 100, a fact at offset 20 is reported at 120 when stored plain and at 100 when
    // compressed, since a decompressed offset matches no place in the file.
    const auto at = [&](std::uint64_t offset) { return compressed ? base : base + offset; };
    if (type == "Exif") {
        if (const auto found = exif_payload_facts(payload)) {
            for (const fact &f : *found)
                facts.push_back({where + f.where, f.what, at(f.offset), f.value});
        } else {
            facts.push_back({where + "exif", fact_kind::unchecked, base});
        }
    } else if (type == "xml ") {
        const xmp_result xmp = filter_xmp(payload, CHECK_ONLY);
        // An unparsed packet is marked unchecked, and whatever facts the parser did return are
        // still listed below.
        if (!xmp.parsed)
            facts.push_back({where + "xmp", fact_kind::unchecked, base});
        for (const fact &f : xmp.facts)
            facts.push_back({where + f.where, f.what, at(f.offset), f.value});
    } else {
        facts.push_back({where + "box." + type_text(type), fact_kind::unchecked, base});
    }
}

std::optional<std::vector<box>> container_boxes(byte_span file)
{
    auto boxes = walk_boxes(file, 0, file.size());
    if (!boxes || boxes->empty() || !boxes->front().is("JXL "))
        return std::nullopt;
    return boxes;
}

// An empty list means that nothing was found; no value means that the file is neither a codestream
// nor a container whose boxes can be walked.
std::optional<fact_list> facts_of(byte_span file)
{
    if (!is_container(file))
        return velmora::begins_with(file, CODESTREAM_SIGNATURE) ? std::optional(fact_list{}) : std::nullopt;
    const auto boxes = container_boxes(file);
    if (!boxes)
        return std::nullopt;
    fact_list facts;
    for (const box &b : *boxes) {
        if (one_of(type_of(b), KEPT))
            continue;
        if (!b.is("brob")) {
            payload_facts(type_of(b), payload_of(file, b), b.payload_offset(), false, "jxl.", facts);
            continue;
        }
        const compressed_box inner = open_compressed(file, b);
        if (inner.payload)
            payload_facts(inner.type, *inner.payload, b.offset, true, "jxl.brob.", facts);
        else
            facts.push_back({"jxl.brob", fact_kind::unchecked, b.offset});
    }
    return facts;
}

void append(std::vector<std::uint8_t> &out, byte_span bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_box(std::vector<std::uint8_t> &out, std::string_view type, byte_span payload)
{
    const std::uint64_t size = BOX_HEADER_SIZE + payload.size();
    if (size > UINT32_MAX) {
        const std::uint8_t head[] = {0, 0, 0, 1};
        append(out, head);
        append(out, {reinterpret_cast<const std::uint8_t *>(type.data()), 4});
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(size >> shift));
    } else {
        // The size is big-endian and counts the header's 8 bytes too: a payload of 10 bytes gives
        // 18, written 00 00 00 12.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(size >> shift));
        append(out, {reinterpret_cast<const std::uint8_t *>(type.data()), 4});
    }
    append(out, payload);
}

byte_span as_bytes(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Writes the metadata box of `type` without what `mode` (1 or 2) removes:
// as it was when it holds nothing to remove; false when it cannot be read,
// and must go. `original` is the box as it lies in the file.
bool write_filtered(std::vector<std::uint8_t> &out, std::string_view type, byte_span payload,
                    byte_span original, int mode)
{
    if (type == "Exif") {
        const auto blanked = blanked_exif_payload(payload, mode);
        if (!blanked)
            return false;
        // The comparison reads as many bytes of the payload as the blanked copy has, so the copy
        // must not be the longer one.
        if (std::equal(blanked->begin(), blanked->end(), payload.begin()))
            append(out, original);
        else
            append_box(out, type, *blanked);
        return true;
    }
    if (type == "xml ") {
        const xmp_result xmp = filter_xmp(payload, mode);
        if (!xmp.parsed)
            return false;
        if (xmp.changed)
            append_box(out, type, as_bytes(xmp.packet));
        else
            append(out, original);
        return true;
    }
    return false;
}

std::optional<std::vector<std::uint8_t>> scrubbed(byte_span file, int mode, std::vector<std::string> &notes)
{
    if (!is_container(file)) {
        if (!velmora::begins_with(file, CODESTREAM_SIGNATURE))
            return std::nullopt;
        return std::vector<std::uint8_t>(file.begin(), file.end());
    }
    const auto boxes = container_boxes(file);
    if (!boxes)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(file.size());
    for (const box &b : *boxes) {
        const byte_span whole = file.subspan(b.offset, b.size);
        if (one_of(type_of(b), KEPT)) {
            append(out, whole);
            continue;
        }
        // Everything outside the kept list goes here, compressed boxes unopened and without a
        // note.
        if (mode == EXIF_STRIP_ALL)
            continue;
        const std::string name = type_text(type_of(b));
        if (!b.is("brob")) {
            if (b.is("jbrd"))
                notes.push_back("JPEG reconstruction data not read: removed (the pixels stay)");
            else if (!write_filtered(out, type_of(b), payload_of(file, b), whole, mode))
                notes.push_back("box " + name + " not read: removed");
            continue;
        }
        const compressed_box inner = open_compressed(file, b);
        // What decompressed and needs no change stays compressed; a rewrite
        // is stored plain.
        std::vector<std::uint8_t> plain;
        // The empty original makes an unchanged payload leave `plain` empty, while a rewrite adds
        // at least a box header; the branches below tell the two apart by that. The kept list is
        // not consulted for the inner type, so anything but EXIF and XMP is removed.
        if (!inner.payload || !write_filtered(plain, inner.type, *inner.payload, {}, mode)) {
            notes.push_back("compressed box " + type_text(inner.type) + " not read: removed");
        } else if (plain.empty()) {
            append(out, whole);
        } else {
            append(out, plain);
        }
    }
    return out;
}

} // namespace

// Looks at the first bytes only: a container with broken boxes passes here and is refused once its
// boxes are walked.
bool is_jxl(byte_span head)
{
    return is_container(head) || velmora::begins_with(head, CODESTREAM_SIGNATURE);
}

std::optional<fact_list> check_jxl(byte_span file)
{
    return facts_of(file);
}

format_copy scrub_jxl(byte_span file, int mode, const strip_extras &)
{
    format_copy out;
    auto copy = scrubbed(file, mode, out.notes);
    // Returning a fresh result here and below also drops the notes gathered so far.
    if (!copy)
        return {};
    // The copy stands only when it holds nothing that the mode removes.
    const auto left = facts_of(*copy);
    if (!left ||
        std::any_of(left->begin(), left->end(), [&](const fact &f) { return mode_removes(mode, f.what); }))
        return {};
    // Moved only now, because the check above still had to read the copy.
    out.bytes = std::move(*copy);
    out.readable = true;
    return out;
}

// A plain EXIF box wins over compressed ones. Its block is a view into `file`, which must outlive
// it, whereas a decompressed block owns its bytes.
std::optional<exif_block> jxl_exif(byte_span file)
{
    if (!is_container(file))
        return std::nullopt;
    const auto boxes = container_boxes(file);
    if (!boxes)
        return std::nullopt;
    if (const box *exif = find_box(*boxes, "Exif")) {
        const byte_span payload = payload_of(file, *exif);
        const auto start = exif_tiff_start(payload);
        if (!start)
            return std::nullopt;
        return exif_block{payload.subspan(*start), {}};
    }
    // An encoder may store the EXIF box compressed: the block is then its
    // decompressed payload.
    for (const box &b : *boxes) {
        if (!b.is("brob"))
            continue;
        compressed_box inner = open_compressed(file, b);
        if (inner.type != "Exif")
            continue;
        // The first compressed EXIF box decides: if it cannot be read, later ones are not tried.
        if (!inner.payload)
            return std::nullopt;
        const auto start = exif_tiff_start(*inner.payload);
        if (!start)
            return std::nullopt;
        std::vector<std::uint8_t> &bytes = *inner.payload;
        // Cuts off what precedes the TIFF header, so that offsets inside the block count from its
        // first byte.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*start));
        if (bytes.empty())
            return std::nullopt;
        return exif_block{{}, std::move(bytes)};
    }
    return std::nullopt;
}

} // namespace privacy
