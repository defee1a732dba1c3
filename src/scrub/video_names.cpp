/*
 * Sorts the four-character names found in a video by what they give away, comparing them as packed
 * 32-bit numbers. A box's type goes through code() to become such a number, which is then looked
 * up in fixed lists. key_kind hands items outside the `mdta` handler to user_data_kind, which asks
 * is_plain_user_data before it settles on vendor. No state is kept between calls, so the order of
 * calls does not matter.
 */
#include "video_names.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace privacy {
namespace {

// Names of user data that say nothing of place, device or owner.
bool is_plain_user_data(std::uint32_t type)
{
    // A name missing here that user_data_kind has not matched earlier comes out as vendor data, so
    // adding one makes user_data_kind return nothing for it.
    switch (type) {
    case qt("nam"):
    case qt("day"):
    case qt("cmt"):
    case qt("des"):
    case qt("inf"):
    case qt("fmt"):
    case qt("req"):
    case qt("enc"):
    case qt("alb"):
    case qt("gen"):
    case qt("com"):
    case qt("wrt"):
    case qt("TIM"):
    case qt("TSC"):
    case qt("TSZ"):
    case fourcc("date"):
    case fourcc("name"):
    case fourcc("hnti"):
    case fourcc("hinf"):
    case fourcc("cprt"):
    case fourcc("titl"):
    case fourcc("dscp"):
    case fourcc("perf"):
    case fourcc("gnre"):
    case fourcc("rtng"):
    case fourcc("clsf"):
    case fourcc("kywd"):
    case fourcc("yrrc"):
    case fourcc("albm"):
    case fourcc("free"):
    case fourcc("skip"):
    case fourcc("tags"):
    case fourcc("chpl"):
        return true;
    default:
        return false;
    }
}

} // namespace

// Movie brands; image brands of the same box format belong to the photo formats.
constexpr std::uint32_t VIDEO_BRANDS[] = {
    fourcc("qt  "), fourcc("isom"), fourcc("iso2"), fourcc("iso3"), fourcc("iso4"), fourcc("iso5"),
    fourcc("iso6"), fourcc("mp41"), fourcc("mp42"), fourcc("avc1"), fourcc("M4V "), fourcc("M4VP"),
    fourcc("M4VH"), fourcc("MSNV"), fourcc("XAVC"), fourcc("dash"), fourcc("3gp4"), fourcc("3gp5"),
    fourcc("3gp6"), fourcc("3gp7"), fourcc("3gp8"), fourcc("3gp9"), fourcc("3ge6"), fourcc("3ge7"),
    fourcc("3gg6"), fourcc("3g2a"), fourcc("3g2b"), fourcc("3g2c"), fourcc("mmp4"), fourcc("f4v "),
    fourcc("CAEP"), fourcc("niko"), fourcc("FACE")};

bool is_video_brand(std::uint32_t brand)
{
    return std::find(std::begin(VIDEO_BRANDS), std::end(VIDEO_BRANDS), brand) != std::end(VIDEO_BRANDS);
}

// Photos in the same boxes list movie brands among their compatible ones.
constexpr std::uint32_t PHOTO_BRANDS[] = {fourcc("crx "), fourcc("heic"), fourcc("heix"), fourcc("heim"),
                                          fourcc("heis"), fourcc("hevc"), fourcc("hevx"), fourcc("hevm"),
                                          fourcc("hevs"), fourcc("mif1"), fourcc("msf1"), fourcc("mif2"),
                                          fourcc("miaf"), fourcc("avif"), fourcc("avis"), fourcc("jxl ")};

bool is_photo_brand(std::uint32_t brand)
{
    return std::find(std::begin(PHOTO_BRANDS), std::end(PHOTO_BRANDS), brand) != std::end(PHOTO_BRANDS);
}

std::uint32_t code(const box &b)
{
    // The zero fills the fifth place of the array fourcc takes, where a string literal has its
    // terminator; it does not enter the number.
    return fourcc({b.type[0], b.type[1], b.type[2], b.type[3], '\0'});
}

std::string type_name(std::uint32_t type)
{
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>(type >> shift);
        if (c == 0xA9)
            name += "\xC2\xA9";
        else if (c >= 0x20 && c < 0x7F)
            name += static_cast<char>(c);
        else
            name += '?';
    }
    return name;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // Only ASCII letters change, so UTF-8 bytes in a key pass through whole and the result does
    // not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}
bool is_metadata_handler(std::uint32_t handler)
{
    return handler == fourcc("meta") || handler == fourcc("camm") || handler == fourcc("gpmd");
}

bool is_text_handler(std::uint32_t handler)
{
    return handler == fourcc("text") || handler == fourcc("sbtl") || handler == fourcc("subt");
}

bool is_position_entry(std::uint32_t entry)
{
    switch (entry) {
    case fourcc("camm"):
    case fourcc("gpmd"):
    case fourcc("mett"):
    case fourcc("rtmd"):
    case fourcc("djmd"):
        return true;
    default:
        return false;
    }
}

std::optional<fact_kind> user_data_kind(std::uint32_t type)
{
    switch (type) {
    case qt("xyz"):
    case fourcc("loci"):
    case fourcc("gps "):
        return fact_kind::position;
    case qt("mak"):
    case qt("mod"):
    case qt("swr"):
    case qt("too"):
        return fact_kind::device;
    case qt("aut"):
    case qt("ART"):
    case fourcc("auth"):
        return fact_kind::serial;
    default:
        // An unlisted name falls to vendor rather than to nothing, so a box with an unfamiliar
        // name still counts as a fact.
        return is_plain_user_data(type) ? std::nullopt : std::optional(fact_kind::vendor);
    }
}

std::optional<fact_kind> key_kind(std::uint32_t handler, std::uint32_t type, const std::string &key)
{
    // Outside `mdta` the key is ignored and vendor becomes nothing: an unlisted item type is no
    // fact here, though the same type in user data is one.
    if (handler != fourcc("mdta"))
        return user_data_kind(type) == fact_kind::vendor ? std::nullopt : user_data_kind(type);
    const std::string name = lower(key);
    // Must come before the plain "location" test, which matches these too: "location.name" is a
    // place, "location.iso6709" a position.
    if (contains(name, "location.name") || contains(name, "location.note"))
        return fact_kind::place;
    if (contains(name, "location") || contains(name, "gps"))
        return fact_kind::position;
    // Tested before the device names, so a key containing both "lens" and "serial" counts as a
    // serial.
    if (contains(name, "serial") || contains(name, "owner") || contains(name, "author") ||
        contains(name, "artist"))
        return fact_kind::serial;
    // The dot is part of the suffix: "camera.model" matches, a bare "model" or "camera.modelyear"
    // does not.
    if (name.ends_with(".make") || name.ends_with(".model") || name.ends_with(".software") ||
        contains(name, "lens"))
        return fact_kind::device;
    return std::nullopt;
}

double fixed_16_16(std::uint32_t v)
{
    // The cast to signed comes before the division, so 0xFFFF8000 gives -0.5 and 0x00018000 gives
    // 1.5.
    return static_cast<std::int32_t>(v) / 65536.0;
}

bool parse_iso6709(std::string_view text, double &lat, double &lon)
{
    // "+52.4597+013.3220+051.178/": signed decimal degrees, one after another.
    char *end = nullptr;
    const std::string s(text);
    lat = std::strtod(s.c_str(), &end);
    // The sign of the longitude ends the latitude; "+52.4,13.3" stops at the comma and fails.
    // `lat` is already written by then, so the outputs count only when the result is true.
    if (end == s.c_str() || (*end != '+' && *end != '-'))
        return false;
    const char *rest = end;
    lon = std::strtod(rest, &end);
    // A sign with no number after it leaves `end` at `rest` and fails; what follows the longitude,
    // such as the altitude, is ignored.
    return end != rest;
}

} // namespace privacy
