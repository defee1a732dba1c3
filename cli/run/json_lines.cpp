/*
 * Turns byte strings into JSON text that is valid UTF-8. Text is repaired first: a table of lead
 * bytes gives the length of the sequence at a position, and a byte that begins none is replaced.
 * Quoting then goes over the repaired bytes one by one and escapes ASCII ones alone, so multi-byte
 * sequences pass through whole. A result line quotes its path this way and inserts the result as
 * it stands.
 */
#include "json_lines.h"

#include <cstdio>

namespace tool {
namespace {

// The well-formed UTF-8 sequences, by lead byte.
struct utf8_lead {
    unsigned char first, last;
    std::size_t length;
    unsigned char second_low, second_high;
};
// The narrower second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). Bytes 80 to C1 and F5 to FF are in no row, so they begin nothing.
constexpr utf8_lead UTF8_LEADS[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};
constexpr unsigned char CONTINUATION_MASK = 0xC0;
constexpr unsigned char CONTINUATION_BITS = 0x80;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char FIRST_NON_ASCII = 0x80;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    for (const utf8_lead &lead : UTF8_LEADS) {
        if (byte(0) < lead.first || byte(0) > lead.last)
            continue;
        // The length is compared first, so that byte(1) is not read past the end of a cut-off
        // sequence.
        if (text.size() - at < lead.length || byte(1) < lead.second_low || byte(1) > lead.second_high)
            return 0;
        for (std::size_t i = 2; i < lead.length; ++i) {
            if ((byte(i) & CONTINUATION_MASK) != CONTINUATION_BITS)
                return 0;
        }
        return lead.length;
    }
    return 0;
}

} // namespace

std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < FIRST_NON_ASCII) {
            out += text[at++];
            continue;
        }
        const std::size_t length = utf8_length(text, at);
        out += length == 0 ? REPLACEMENT : text.substr(at, length);
        // After a bad byte only that byte is skipped: E2 82 41 gives two replacements and then
        // "A".
        at += length == 0 ? 1 : length;
    }
    return out;
}

std::string json_quote(std::string_view text)
{
    const std::string clean = valid_utf8(text);
    std::string out = "\"";
    for (const char ch : clean) {
        // Unsigned, or bytes from 0x80 up could be negative and pass for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < FIRST_PRINTABLE) {
                char escape[sizeof "\\u0000"];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string path_line(std::string_view path, std::string_view result)
{
    return "{\"path\":" + json_quote(path) + ",\"result\":" + std::string(result) + "}\n";
}

} // namespace tool
