#include "xmp_filter.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privacy {
namespace {

constexpr char NAME_SEPARATOR = '\x01';
// Longer values are not shown in the report.
constexpr std::size_t MAX_VALUE_SIZE = 96;

constexpr std::string_view NS_IPTC_EXT = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view NS_AUX = "http://ns.adobe.com/exif/1.0/aux/";
constexpr std::string_view NS_XMP = "http://ns.adobe.com/xap/1.0/";

struct named_property {
    std::string_view ns;
    std::string_view name;
    fact_kind what;
};

// Names whose words alone do not give them away.
constexpr named_property PROPERTIES[] = {
    {NS_IPTC_EXT, "WorldRegion", fact_kind::place},
    {NS_XMP, "CreatorTool", fact_kind::device},
    {NS_AUX, "Lens", fact_kind::device},
};

// Structures that name the creator's or a rights holder's address, not the
// photo's place: their cities and countries stay.
constexpr std::string_view CONTACT_STRUCTURES[] = {
    "CreatorContactInfo", "Licensor", "CopyrightOwner", "ImageCreator", "ImageSupplier", "Contributor",
};

// Namespaces of the packet's own frame, never a property.
constexpr std::string_view NS_RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view NS_META = "adobe:ns:meta/";

// What a property means by the words of its local name, in any namespace, a
// drone's or a vendor's included. Parts that vendors join without a capital
// ("gpslatitude") are found inside a word; short ones only as whole words.
constexpr std::string_view POSITION_PARTS[] = {"gps", "latitude", "longitude", "altitude"};
constexpr std::string_view POSITION_WORDS[] = {"lat", "lon", "lng", "geotag"};
constexpr std::string_view PLACE_PARTS[] = {"location", "country", "province"};
constexpr std::string_view PLACE_WORDS[] = {"city", "state"};
constexpr std::string_view SERIAL_PARTS[] = {"serialnumber", "ownername"};
constexpr std::string_view SERIAL_WORDS[] = {"serial"};
// A device name is the last word: "LensModel", not "ModelReleaseStatus".
constexpr std::string_view DEVICE_LAST_WORDS[] = {"make", "model", "software", "firmware"};

// Letters by ASCII alone, so that what a name means never depends on the
// host's locale (and the pre-scan below reads the same letters).
constexpr bool ascii_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

constexpr bool ascii_alpha(char c)
{
    return ascii_upper(c) || (c >= 'a' && c <= 'z');
}

constexpr char ascii_lower(char c)
{
    return ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    return lower;
}

// Hands each word of `name` to `each` ("GPSLatitude" as "gps", "latitude";
// "Camera_serial" as "camera", "serial"), as a view of `lower`, the name in
// lower case: a word's letters lie side by side in the name.
template <typename Each> void for_each_word(std::string_view name, std::string_view lower, Each &&each)
{
    std::size_t start = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool starts = length > 0 && ascii_upper(c) &&
                            (!ascii_upper(name[i - 1]) ||
                             (i + 1 < name.size() && !ascii_upper(name[i + 1]) && ascii_alpha(name[i + 1])));
        if (!ascii_alpha(c) || starts) {
            if (length > 0)
                each(lower.substr(start, length));
            length = 0;
        }
        if (ascii_alpha(c)) {
            if (length == 0)
                start = i;
            ++length;
        }
    }
    if (length > 0)
        each(lower.substr(start, length));
}

template <std::size_t N> bool has_part(std::string_view lower, const std::string_view (&parts)[N])
{
    return std::any_of(std::begin(parts), std::end(parts),
                       [&](std::string_view p) { return lower.find(p) != std::string_view::npos; });
}

template <std::size_t N> bool is_one_of(std::string_view word, const std::string_view (&wanted)[N])
{
    return std::find(std::begin(wanted), std::end(wanted), word) != std::end(wanted);
}

template <std::size_t Size, std::size_t N>
constexpr void add_words(std::array<meaning_word, Size> &table, std::size_t &at,
                         const std::string_view (&words)[N], fact_kind what, bool whole)
{
    for (const std::string_view word : words)
        table[at++] = {word, what, {}, whole};
}

constexpr std::size_t MEANING_WORD_COUNT =
    std::size(POSITION_PARTS) + std::size(POSITION_WORDS) + std::size(PLACE_PARTS) + std::size(PLACE_WORDS) +
    std::size(SERIAL_PARTS) + std::size(SERIAL_WORDS) + std::size(DEVICE_LAST_WORDS) + std::size(PROPERTIES);

// The words above, each with the kind a name that holds it can mean.
constexpr std::array<meaning_word, MEANING_WORD_COUNT> make_meaning_words()
{
    std::array<meaning_word, MEANING_WORD_COUNT> table{};
    std::size_t at = 0;
    add_words(table, at, POSITION_PARTS, fact_kind::position, false);
    add_words(table, at, POSITION_WORDS, fact_kind::position, true);
    add_words(table, at, PLACE_PARTS, fact_kind::place, false);
    add_words(table, at, PLACE_WORDS, fact_kind::place, true);
    add_words(table, at, SERIAL_PARTS, fact_kind::serial, false);
    add_words(table, at, SERIAL_WORDS, fact_kind::serial, true);
    add_words(table, at, DEVICE_LAST_WORDS, fact_kind::device, true);
    for (const named_property &p : PROPERTIES)
        table[at++] = {p.name, p.what, p.ns, false};
    return table;
}

constexpr std::array<meaning_word, MEANING_WORD_COUNT> MEANING_WORDS = make_meaning_words();

} // namespace

std::span<const meaning_word> meaning_words()
{
    return MEANING_WORDS;
}

std::optional<fact_kind> meaning_of_name(std::string_view name)
{
    const std::string lower = lowered(name);
    bool position_word = false;
    bool place_word = false;
    bool serial_word = false;
    std::string_view last_word;
    for_each_word(name, lower, [&](std::string_view word) {
        position_word = position_word || is_one_of(word, POSITION_WORDS);
        place_word = place_word || is_one_of(word, PLACE_WORDS);
        serial_word = serial_word || is_one_of(word, SERIAL_WORDS);
        last_word = word;
    });
    if (has_part(lower, POSITION_PARTS) || position_word)
        return fact_kind::position;
    if (has_part(lower, PLACE_PARTS) || place_word)
        return fact_kind::place;
    // A copyright owner's name is a rights statement, not the camera's owner.
    if ((has_part(lower, SERIAL_PARTS) || serial_word) && lower.find("copyright") == std::string::npos)
        return fact_kind::serial;
    // A device name is the last word.
    if (!last_word.empty() && is_one_of(last_word, DEVICE_LAST_WORDS))
        return fact_kind::device;
    return std::nullopt;
}

namespace {

std::optional<fact_kind> classify(std::string_view ns, std::string_view name)
{
    if (ns.empty() || ns == NS_RDF || ns == NS_META)
        return std::nullopt;
    for (const named_property &p : PROPERTIES) {
        if (p.ns == ns && p.name == name)
            return p.what;
    }
    return meaning_of_name(name);
}

bool is_contact_structure(std::string_view name)
{
    return std::find(std::begin(CONTACT_STRUCTURES), std::end(CONTACT_STRUCTURES), name) !=
           std::end(CONTACT_STRUCTURES);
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

// A property being taken out, with what it says so far.
struct open_property {
    std::size_t fact; // its place in the result's facts
    std::string text;
};

struct filter_state {
    XML_Parser parser = nullptr;
    int mode = CHECK_ONLY;
    bool refused = false;
    const char *text_start = nullptr; // the parsed bytes, for offsets
    std::size_t text_size = 0;
    xmp_result result;
    std::string out;
    std::vector<std::pair<std::string, std::string>> pending_namespaces;
    unsigned skip_depth = 0;    // inside a property being removed
    unsigned contact_depth = 0; // inside an address that is not the photo's
    // The elements inside the removed property, outermost first: those that
    // mean something themselves carry their fact.
    std::vector<std::optional<open_property>> removed;
    std::vector<std::string> removed_names; // "xmp:a:B", "xmp:a:B/c:D" of each open element

    // Whether a property of this kind is taken out (and so reported).
    bool takes(fact_kind what) const { return mode == CHECK_ONLY || mode_removes(mode, what); }
};

filter_state &state_of(void *data)
{
    return *static_cast<filter_state *>(data);
}

// A property's value as the report shows it: its text with white space
// folded, or nothing when long or not plain text.
std::string short_value(std::string_view text)
{
    std::string value;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return {};
        if (std::isspace(u)) {
            if (!value.empty() && value.back() != ' ')
                value += ' ';
        } else {
            value += c;
        }
        if (value.size() > MAX_VALUE_SIZE)
            return {};
    }
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value;
}

// Where the current start tag begins in the packet, and where in it the
// attribute `qualified` is written.
std::uint64_t tag_offset(const filter_state &s)
{
    const XML_Index at = XML_GetCurrentByteIndex(s.parser);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::uint64_t attribute_offset(const filter_state &s, std::uint64_t tag, const std::string &qualified)
{
    const std::string_view text(s.text_start, s.text_size);
    const std::size_t close = text.find('>', tag);
    for (std::size_t at = text.find(qualified, tag); at != std::string_view::npos && at < close;
         at = text.find(qualified, at + 1)) {
        const std::size_t after = at + qualified.size();
        if (std::isspace(static_cast<unsigned char>(text[at - 1])) && after < text.size() &&
            (text[after] == '=' || std::isspace(static_cast<unsigned char>(text[after]))))
            return at;
    }
    return tag;
}

void note_fact(filter_state &s, std::string where, fact_kind what, std::uint64_t offset, std::string value)
{
    s.result.facts.push_back({std::move(where), what, offset, std::move(value)});
}

// An element inside a removed property: it goes with it, and what it means
// is reported under the property's name.
void start_removed(filter_state &s, const xml_name &name, const XML_Char **attributes)
{
    ++s.skip_depth;
    for (auto &open : s.removed) {
        if (open) // the values of a list's items, apart
            open->text += ' ';
    }
    // The lists and items of the frame do not name a member.
    const std::string where =
        name.ns == NS_RDF ? s.removed_names.back() : s.removed_names.back() + "/" + name.qualified();
    const std::uint64_t tag = tag_offset(s);
    std::optional<open_property> open;
    if (const auto what = classify(name.ns, name.local)) {
        open = open_property{s.result.facts.size(), {}};
        note_fact(s, where, *what, tag, {});
    }
    for (const XML_Char **a = attributes; *a != nullptr; a += 2) {
        const xml_name attribute = split_name(a[0]);
        if (const auto what = classify(attribute.ns, attribute.local))
            note_fact(s, where + "/" + attribute.qualified(), *what,
                      attribute_offset(s, tag, attribute.qualified()), short_value(a[1]));
    }
    s.removed.push_back(std::move(open));
    s.removed_names.push_back(where);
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
    const xml_name name = split_name(raw_name);
    if (s.skip_depth > 0) {
        start_removed(s, name, attributes);
        return;
    }
    if (s.contact_depth > 0 || is_contact_structure(name.local))
        ++s.contact_depth;
    const bool judged = s.contact_depth == 0;
    const std::uint64_t tag = tag_offset(s);
    if (const auto what = judged ? classify(name.ns, name.local) : std::nullopt; what && s.takes(*what)) {
        const std::string where = "xmp:" + name.qualified();
        s.removed.push_back(open_property{s.result.facts.size(), {}});
        s.removed_names.push_back(where);
        note_fact(s, where, *what, tag, {});
        for (const XML_Char **a = attributes; *a != nullptr; a += 2) {
            const xml_name attribute = split_name(a[0]);
            if (const auto inner = classify(attribute.ns, attribute.local))
                note_fact(s, where + "/" + attribute.qualified(), *inner,
                          attribute_offset(s, tag, attribute.qualified()), short_value(a[1]));
        }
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
        if (const auto what = judged ? classify(attribute.ns, attribute.local) : std::nullopt;
            what && s.takes(*what)) {
            note_fact(s, "xmp:" + attribute.qualified(), *what,
                      attribute_offset(s, tag, attribute.qualified()), short_value(a[1]));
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

// Closes an element of a removed property. A structure whose members were
// reported by their own meaning is not reported again as a whole.
void end_removed(filter_state &s)
{
    --s.skip_depth;
    std::optional<open_property> open = std::move(s.removed.back());
    s.removed.pop_back();
    s.removed_names.pop_back();
    if (!open)
        return;
    auto &facts = s.result.facts;
    if (facts.size() > open->fact + 1)
        facts.erase(facts.begin() + static_cast<std::ptrdiff_t>(open->fact));
    else if (facts[open->fact].value.empty())
        facts[open->fact].value = short_value(open->text);
}

void on_end(void *data, const XML_Char *raw_name)
{
    filter_state &s = state_of(data);
    if (s.skip_depth > 0) {
        end_removed(s);
        return;
    }
    if (s.contact_depth > 0)
        --s.contact_depth;
    s.out += "</";
    s.out += split_name(raw_name).qualified();
    s.out += '>';
}

void on_text(void *data, const XML_Char *text, int length)
{
    filter_state &s = state_of(data);
    const std::string_view chunk(text, static_cast<std::size_t>(length));
    if (s.skip_depth == 0) {
        escape_into(s.out, chunk, false);
        return;
    }
    for (auto &open : s.removed) {
        if (open && open->text.size() <= MAX_VALUE_SIZE)
            open->text += chunk.substr(0, MAX_VALUE_SIZE + 1);
    }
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

namespace {

// Parses the packet's text into `s`; with `handlers` false only whether it
// parses (and has no document type) is learnt.
bool parse_into(filter_state &s, velmora::byte_span text, bool handlers)
{
    const XML_Parser parser = XML_ParserCreateNS(nullptr, NAME_SEPARATOR);
    if (parser == nullptr)
        return false;
    s.parser = parser;
    XML_SetReturnNSTriplet(parser, XML_TRUE);
    XML_SetUserData(parser, &s);
    s.text_start = reinterpret_cast<const char *>(text.data());
    s.text_size = text.size();
    if (handlers) {
        XML_SetStartNamespaceDeclHandler(parser, on_namespace);
        XML_SetElementHandler(parser, on_start, on_end);
        XML_SetCharacterDataHandler(parser, on_text);
        XML_SetProcessingInstructionHandler(parser, on_instruction);
        XML_SetCommentHandler(parser, on_comment);
    }
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const bool whole = text.size() <= static_cast<std::size_t>(INT32_MAX);
    const XML_Status status = whole ? XML_Parse(parser, reinterpret_cast<const char *>(text.data()),
                                                static_cast<int>(text.size()), XML_TRUE)
                                    : XML_STATUS_ERROR;
    XML_ParserFree(parser);
    return whole && status == XML_STATUS_OK && !s.refused;
}

bool mode_takes(int mode, fact_kind what)
{
    return mode == CHECK_ONLY || mode_removes(mode, what);
}

constexpr bool ascii_lower_letter(char c)
{
    return c >= 'a' && c <= 'z';
}

// Whether the text, in lower case beside `original`, holds `w` where a name
// could: anywhere for a part, and for a word only where no lower-case
// letter joins it to the letters around it (words_of splits a word only
// before a capital).
bool holds_word(std::string_view lower, std::string_view original, const meaning_word &w)
{
    const std::string needle = lowered(w.word);
    for (std::size_t at = lower.find(needle); at != std::string_view::npos; at = lower.find(needle, at + 1)) {
        if (!w.whole_word)
            return true;
        const std::size_t after = at + needle.size();
        const bool joined_before =
            at > 0 && ascii_alpha(original[at - 1]) && ascii_lower_letter(original[at]);
        const bool joined_after = after < original.size() && ascii_lower_letter(original[after]);
        if (!joined_before && !joined_after)
            return true;
    }
    return false;
}

} // namespace

bool xmp_may_name_removed(velmora::byte_span packet, int mode)
{
    const velmora::byte_span text = without_padding(packet);
    // UTF-16 spells its names with NULs between the letters.
    if (std::find(text.begin(), text.end(), std::uint8_t{0}) != text.end())
        return true;
    const std::string_view original(reinterpret_cast<const char *>(text.data()), text.size());
    std::string lower(original);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    return std::any_of(MEANING_WORDS.begin(), MEANING_WORDS.end(), [&](const meaning_word &w) {
        return mode_takes(mode, w.what) && holds_word(lower, original, w);
    });
}

xmp_result filter_xmp_parsed(velmora::byte_span packet, int mode)
{
    filter_state s;
    s.mode = mode;
    s.result.parsed = parse_into(s, without_padding(packet), true);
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

xmp_result filter_xmp(velmora::byte_span packet, int mode)
{
    if (xmp_may_name_removed(packet, mode))
        return filter_xmp_parsed(packet, mode);
    // No name in it can mean what the mode takes: the packet need only
    // parse, as one must to be kept.
    filter_state s;
    s.mode = mode;
    s.result.parsed = parse_into(s, without_padding(packet), false);
    return s.result;
}

namespace {

constexpr std::size_t EXTENSION_GUID_SIZE = 32;
constexpr std::size_t EXTENSION_HEADER_SIZE = EXTENSION_GUID_SIZE + 4 + 4;

struct placed_chunk {
    std::uint32_t offset; // in the packet
    velmora::byte_span data;
    std::uint64_t file_offset; // of `data`
};

struct extension_packet {
    std::uint32_t size = 0;
    std::vector<placed_chunk> chunks;
};

// Where the packet's byte `at` lies in the file.
std::uint64_t file_offset_of(const extension_packet &p, std::uint64_t at)
{
    for (const placed_chunk &c : p.chunks) {
        if (at >= c.offset && at - c.offset < c.data.size())
            return c.file_offset + (at - c.offset);
    }
    return p.chunks.empty() ? 0 : p.chunks.front().file_offset;
}

} // namespace

xmp_result filter_extended_xmp(std::span<const xmp_extension_chunk> chunks, int mode)
{
    xmp_result result;
    std::vector<std::pair<std::string, extension_packet>> packets; // in the order met
    for (const xmp_extension_chunk &chunk : chunks) {
        if (chunk.payload.size() < EXTENSION_HEADER_SIZE)
            return result;
        const std::string guid(reinterpret_cast<const char *>(chunk.payload.data()), EXTENSION_GUID_SIZE);
        auto it =
            std::find_if(packets.begin(), packets.end(), [&](const auto &p) { return p.first == guid; });
        if (it == packets.end())
            it = packets.insert(packets.end(),
                                {guid, {velmora::read_be32(chunk.payload, EXTENSION_GUID_SIZE), {}}});
        it->second.chunks.push_back({velmora::read_be32(chunk.payload, EXTENSION_GUID_SIZE + 4),
                                     chunk.payload.subspan(EXTENSION_HEADER_SIZE),
                                     chunk.file_offset + EXTENSION_HEADER_SIZE});
    }
    for (auto &[guid, packet] : packets) {
        std::sort(packet.chunks.begin(), packet.chunks.end(),
                  [](const placed_chunk &a, const placed_chunk &b) { return a.offset < b.offset; });
        // Whole, without a gap or an overlap, or it cannot be read in full.
        std::vector<std::uint8_t> joined;
        for (const placed_chunk &c : packet.chunks) {
            if (c.offset != joined.size())
                return result;
            joined.insert(joined.end(), c.data.begin(), c.data.end());
        }
        if (joined.size() != packet.size)
            return result;
        const xmp_result one = filter_xmp(joined, mode);
        if (!one.parsed)
            return result;
        for (const fact &f : one.facts)
            result.facts.push_back({f.where, f.what, file_offset_of(packet, f.offset), f.value});
        result.changed = result.changed || one.changed;
    }
    result.parsed = true;
    return result;
}

} // namespace privacy
