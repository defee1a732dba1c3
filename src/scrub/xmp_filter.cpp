#include "xmp_filter.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privacy {
namespace {

constexpr char NAME_SEPARATOR = '\x01';

constexpr std::string_view NS_EXIF = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view NS_EXIF_EX = "http://cipa.jp/exif/1.0/";
constexpr std::string_view NS_IPTC_EXT = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view NS_IPTC_CORE = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
constexpr std::string_view NS_PHOTOSHOP = "http://ns.adobe.com/photoshop/1.0/";
constexpr std::string_view NS_TIFF = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view NS_AUX = "http://ns.adobe.com/exif/1.0/aux/";
constexpr std::string_view NS_XMP = "http://ns.adobe.com/xap/1.0/";

struct named_property {
    std::string_view ns;
    std::string_view name;
    fact_kind what;
};

constexpr named_property PROPERTIES[] = {
    {NS_IPTC_EXT, "LocationCreated", fact_kind::place},
    {NS_IPTC_EXT, "LocationShown", fact_kind::place},
    {NS_IPTC_EXT, "City", fact_kind::place},
    {NS_IPTC_EXT, "CountryName", fact_kind::place},
    {NS_IPTC_EXT, "CountryCode", fact_kind::place},
    {NS_IPTC_EXT, "ProvinceState", fact_kind::place},
    {NS_IPTC_EXT, "Sublocation", fact_kind::place},
    {NS_IPTC_EXT, "WorldRegion", fact_kind::place},
    {NS_IPTC_EXT, "LocationName", fact_kind::place},
    {NS_IPTC_EXT, "LocationId", fact_kind::place},
    {NS_IPTC_CORE, "Location", fact_kind::place},
    {NS_IPTC_CORE, "CountryCode", fact_kind::place},
    {NS_PHOTOSHOP, "City", fact_kind::place},
    {NS_PHOTOSHOP, "State", fact_kind::place},
    {NS_PHOTOSHOP, "Country", fact_kind::place},
    {NS_TIFF, "Make", fact_kind::device},
    {NS_TIFF, "Model", fact_kind::device},
    {NS_TIFF, "Software", fact_kind::device},
    {NS_XMP, "CreatorTool", fact_kind::device},
    {NS_AUX, "SerialNumber", fact_kind::serial},
    {NS_AUX, "LensSerialNumber", fact_kind::serial},
    {NS_AUX, "OwnerName", fact_kind::serial},
    {NS_EXIF_EX, "BodySerialNumber", fact_kind::serial},
    {NS_EXIF_EX, "LensSerialNumber", fact_kind::serial},
    {NS_EXIF_EX, "CameraOwnerName", fact_kind::serial},
};

// Words that give a property away in any namespace, a drone's own included.
constexpr std::string_view POSITION_WORDS[] = {"latitude", "longitude", "gps"};
constexpr std::string_view SERIAL_WORD = "serialnumber";

bool contains_word(std::string_view name, std::string_view word)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

std::optional<fact_kind> classify(std::string_view ns, std::string_view name)
{
    if (ns.empty())
        return std::nullopt;
    if ((ns == NS_EXIF || ns == NS_EXIF_EX) && name.starts_with("GPS"))
        return fact_kind::position;
    for (const named_property &p : PROPERTIES) {
        if (p.ns == ns && p.name == name)
            return p.what;
    }
    for (std::string_view word : POSITION_WORDS) {
        if (contains_word(name, word))
            return fact_kind::position;
    }
    if (contains_word(name, SERIAL_WORD))
        return fact_kind::serial;
    return std::nullopt;
}

// A name as expat gives it with triplets on: "uri\1local\1prefix", "uri\1local" or "local".
struct xml_name {
    std::string_view ns, local, prefix;

    std::string qualified() const
    {
        return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
    }
};

xml_name split_name(const char *raw)
{
    const std::string_view all(raw);
    const auto first = all.find(NAME_SEPARATOR);
    if (first == std::string_view::npos)
        return {{}, all, {}};
    const std::string_view rest = all.substr(first + 1);
    const auto second = rest.find(NAME_SEPARATOR);
    if (second == std::string_view::npos)
        return {all.substr(0, first), rest, {}};
    return {all.substr(0, first), rest.substr(0, second), rest.substr(second + 1)};
}

// The XML character reference of `c`: "&#", its code in decimal, ";". By it a
// carriage return anywhere, and a line feed or tab inside an attribute value,
// survive a parser's normalisation of white space.
void append_character_reference(std::string &out, char c)
{
    out += "&#";
    out += std::to_string(static_cast<unsigned char>(c));
    out += ';';
}

void escape_into(std::string &out, std::string_view text, bool attribute)
{
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += attribute ? "&quot;" : "\"";
            break;
        case '\r':
            append_character_reference(out, c);
            break;
        case '\n':
        case '\t':
            if (attribute)
                append_character_reference(out, c);
            else
                out += c;
            break;
        default:
            out += c;
        }
    }
}

struct filter_state {
    XML_Parser parser = nullptr;
    int mode = CHECK_ONLY;
    bool refused = false;
    xmp_result result;
    std::string out;
    std::vector<std::pair<std::string, std::string>> pending_namespaces;
    unsigned skip_depth = 0; // inside a property being removed

    // Whether a property of this kind is taken out (and so reported).
    bool takes(fact_kind what) const { return mode == CHECK_ONLY || mode_removes(mode, what); }
};

filter_state &state_of(void *data)
{
    return *static_cast<filter_state *>(data);
}

void on_namespace(void *data, const XML_Char *prefix, const XML_Char *uri)
{
    state_of(data).pending_namespaces.emplace_back(prefix ? prefix : "", uri ? uri : "");
}

void on_start(void *data, const XML_Char *raw_name, const XML_Char **attributes)
{
    filter_state &s = state_of(data);
    auto namespaces = std::move(s.pending_namespaces);
    s.pending_namespaces.clear();
    if (s.skip_depth > 0) {
        ++s.skip_depth;
        return;
    }
    const xml_name name = split_name(raw_name);
    if (const auto what = classify(name.ns, name.local); what && s.takes(*what)) {
        s.result.facts.push_back({"xmp:" + name.qualified(), *what});
        s.skip_depth = 1;
        return;
    }
    s.out += '<';
    s.out += name.qualified();
    for (const auto &[prefix, uri] : namespaces) {
        s.out += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
        escape_into(s.out, uri, true);
        s.out += '"';
    }
    for (const XML_Char **a = attributes; *a != nullptr; a += 2) {
        const xml_name attribute = split_name(a[0]);
        if (const auto what = classify(attribute.ns, attribute.local); what && s.takes(*what)) {
            s.result.facts.push_back({"xmp:" + attribute.qualified(), *what});
            continue;
        }
        s.out += ' ';
        s.out += attribute.qualified();
        s.out += "=\"";
        escape_into(s.out, a[1], true);
        s.out += '"';
    }
    s.out += '>';
}

void on_end(void *data, const XML_Char *raw_name)
{
    filter_state &s = state_of(data);
    if (s.skip_depth > 0) {
        --s.skip_depth;
        return;
    }
    s.out += "</";
    s.out += split_name(raw_name).qualified();
    s.out += '>';
}

void on_text(void *data, const XML_Char *text, int length)
{
    filter_state &s = state_of(data);
    if (s.skip_depth == 0)
        escape_into(s.out, std::string_view(text, static_cast<std::size_t>(length)), false);
}

void on_instruction(void *data, const XML_Char *target, const XML_Char *body)
{
    filter_state &s = state_of(data);
    if (s.skip_depth > 0)
        return;
    s.out += "<?";
    s.out += target;
    if (body != nullptr && *body != '\0') {
        s.out += ' ';
        s.out += body;
    }
    s.out += "?>";
}

void on_comment(void *data, const XML_Char *text)
{
    filter_state &s = state_of(data);
    if (s.skip_depth == 0) {
        s.out += "<!--";
        s.out += text;
        s.out += "-->";
    }
}

void on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    filter_state &s = state_of(data);
    s.refused = true;
    XML_StopParser(s.parser, XML_FALSE);
}

// Writers pad packets with NULs as well as spaces; neither is XML.
velmora::byte_span without_padding(velmora::byte_span packet)
{
    std::size_t end = packet.size();
    while (end > 0 && packet[end - 1] == 0)
        --end;
    return packet.first(end);
}

} // namespace

xmp_result filter_xmp(velmora::byte_span packet, int mode)
{
    const velmora::byte_span text = without_padding(packet);
    filter_state s;
    s.mode = mode;
    const XML_Parser parser = XML_ParserCreateNS(nullptr, NAME_SEPARATOR);
    if (parser == nullptr)
        return s.result;
    s.parser = parser;
    XML_SetReturnNSTriplet(parser, XML_TRUE);
    XML_SetUserData(parser, &s);
    XML_SetStartNamespaceDeclHandler(parser, on_namespace);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetProcessingInstructionHandler(parser, on_instruction);
    XML_SetCommentHandler(parser, on_comment);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const bool whole = text.size() <= static_cast<std::size_t>(INT32_MAX);
    const XML_Status status = whole ? XML_Parse(parser, reinterpret_cast<const char *>(text.data()),
                                                static_cast<int>(text.size()), XML_TRUE)
                                    : XML_STATUS_ERROR;
    XML_ParserFree(parser);
    s.result.parsed = whole && status == XML_STATUS_OK && !s.refused;
    if (!s.result.parsed) {
        s.result.facts.clear();
        return s.result;
    }
    if (mode != CHECK_ONLY && !s.result.facts.empty()) {
        s.result.changed = true;
        s.result.packet = std::move(s.out);
    }
    return s.result;
}

} // namespace privacy
