#include "file_check.h"

#include "exif_facts.h"
#include "jpeg_privacy.h"
#include "xmp_filter.h"

#include "file_io.h"

#include <algorithm>
#include <string_view>

namespace privacy {
namespace {

using velmora::byte_span;

constexpr std::uint64_t PNG_CHUNK_OVERHEAD = 12;
constexpr std::string_view PNG_EXIF = "eXIf";
constexpr std::string_view PNG_TEXT_TYPES[] = {"tEXt", "zTXt", "iTXt"};
constexpr std::string_view PNG_XMP_KEYWORD{"XML:com.adobe.xmp\0", 18};
// After the keyword of an iTXt chunk: compression flag and method.
constexpr std::uint64_t ITXT_FLAGS_SIZE = 2;

// The packet of an uncompressed iTXt chunk holding XMP; empty otherwise.
std::optional<byte_span> itxt_xmp(byte_span data)
{
    if (!velmora::holds_text_at(data, 0, PNG_XMP_KEYWORD) ||
        !velmora::fits(data.size(), PNG_XMP_KEYWORD.size(), ITXT_FLAGS_SIZE) ||
        data[PNG_XMP_KEYWORD.size()] != 0)
        return std::nullopt;
    std::uint64_t at = PNG_XMP_KEYWORD.size() + ITXT_FLAGS_SIZE;
    for (int skipped = 0; skipped < 2; ++skipped) { // language tag, translated keyword
        const auto nul = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), 0);
        if (nul == data.end())
            return std::nullopt;
        at = static_cast<std::uint64_t>(nul - data.begin()) + 1;
    }
    return data.subspan(at);
}

fact_list check_png(byte_span file)
{
    fact_list facts;
    for (std::uint64_t at = sizeof velmora::PNG_SIGNATURE;
         velmora::fits(file.size(), at, PNG_CHUNK_OVERHEAD);) {
        const std::uint64_t length = velmora::read_be32(file, at);
        if (!velmora::fits(file.size(), at, length + PNG_CHUNK_OVERHEAD))
            break;
        const std::string_view type(reinterpret_cast<const char *>(file.data() + at + 4), 4);
        const byte_span data = file.subspan(at + 8, length);
        if (type == PNG_EXIF) {
            for (const exif_fact &f : find_exif_facts(data))
                facts.push_back({"png.eXIf." + f.found.where, f.found.what});
        } else if (std::find(std::begin(PNG_TEXT_TYPES), std::end(PNG_TEXT_TYPES), type) !=
                   std::end(PNG_TEXT_TYPES)) {
            const auto packet = type == "iTXt" ? itxt_xmp(data) : std::nullopt;
            const xmp_result xmp = packet ? filter_xmp(*packet, CHECK_ONLY) : xmp_result{};
            if (xmp.parsed) {
                for (const fact &f : xmp.facts)
                    facts.push_back({"png.iTXt." + f.where, f.what});
            } else {
                // Free text: nothing here vouches for what it says.
                facts.push_back({"png." + std::string(type), fact_kind::unchecked});
            }
        }
        at += length + PNG_CHUNK_OVERHEAD;
    }
    return facts;
}

} // namespace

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
