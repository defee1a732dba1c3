#include "json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace velmora {

char g_json_buf[JSON_BUF_SIZE];

namespace {

// A source byte is taken only while this much room is left, so that an
// escaped text never exceeds 251 bytes and a pair is never split.
constexpr std::size_t JSON_ESCAPE_RESERVE = 6;
constexpr int JSON_COORDINATE_DECIMALS = 6;
constexpr int JSON_ALTITUDE_DECIMALS = 1;
// Fixed notation of any finite double: sign, 309 digits, point, decimals.
constexpr std::size_t JSON_NUMBER_BUF_SIZE = 320;
constexpr std::size_t JSON_UNSIGNED_BUF_SIZE = 10; // digits of 4294967295

// The letter that follows the backslash for a byte written as a pair, else 0.
char escape_letter(unsigned char c)
{
    switch (c) {
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '"':
        return '"';
    case '\\':
        return '\\';
    default:
        return 0;
    }
}

// The buffer written and the write position in it. Appends are bounded by
// the buffer even though no report comes near its end.
struct json_writer {
    json_buffer out;
    std::size_t pos = 0;
    bool any_field = false;
};

void append(json_writer &w, std::string_view text)
{
    const std::size_t room = JSON_BUF_SIZE - 1 - w.pos;
    const std::size_t n = std::min(text.size(), room);
    std::memcpy(w.out.data() + w.pos, text.data(), n);
    w.pos += n;
    w.out[w.pos] = '\0';
}

// The separator and the quoted key of a field that is about to be written.
void begin_field(json_writer &w, std::string_view key)
{
    if (w.any_field)
        append(w, ",");
    w.any_field = true;
    append(w, "\"");
    append(w, key);
    append(w, "\":");
}

void write_text_field(json_writer &w, std::string_view key, int flag, std::span<const char> text)
{
    // The record's text decides, not the escaped one: a text of dropped
    // bytes is written as an empty string.
    if (!flag || text.empty() || text[0] == '\0')
        return;
    char escaped[JSON_ESCAPE_BUF_SIZE];
    const std::size_t n = json_escape(text, escaped);
    begin_field(w, key);
    append(w, "\"");
    append(w, {escaped, n});
    append(w, "\"");
}

// %.Nf of the C locale, whatever locale the host has set; -0.0 keeps its sign.
void append_fixed(json_writer &w, double value, int decimals)
{
    char digits[JSON_NUMBER_BUF_SIZE];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    append(w, {digits, static_cast<std::size_t>(result.ptr - digits)});
}

void write_unsigned_field(json_writer &w, std::string_view key, int flag, std::uint32_t value)
{
    if (!flag)
        return;
    char digits[JSON_UNSIGNED_BUF_SIZE];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    begin_field(w, key);
    append(w, {digits, static_cast<std::size_t>(result.ptr - digits)});
}

void write_gps_fields(json_writer &w, const exif_info &info)
{
    if (!info.has_gps)
        return;
    begin_field(w, "gps_lat");
    append_fixed(w, info.gps_lat, JSON_COORDINATE_DECIMALS);
    append(w, ",\"gps_lon\":");
    append_fixed(w, info.gps_lon, JSON_COORDINATE_DECIMALS);
    // The altitude continues the GPS field; it never stands alone.
    if (info.has_gps_alt) {
        append(w, ",\"gps_alt\":");
        append_fixed(w, info.gps_alt, JSON_ALTITUDE_DECIMALS);
    }
}

} // namespace

std::size_t json_escape(std::span<const char> source, std::span<char, JSON_ESCAPE_BUF_SIZE> out)
{
    std::size_t w = 0;
    for (const char ch : source) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0 || w + JSON_ESCAPE_RESERVE >= out.size())
            break;
        const char letter = escape_letter(c);
        if (letter != 0) {
            out[w++] = '\\';
            out[w++] = letter;
        } else if (c >= 0x20) {
            out[w++] = ch;
        }
    }
    out[w] = '\0';
    return w;
}

void write_json_report(const exif_info &info, json_buffer out)
{
    json_writer w{out};
    append(w, "{");
    write_text_field(w, "make", info.has_make, info.make);
    write_text_field(w, "model", info.has_model, info.model);
    write_text_field(w, "datetime", info.has_datetime, info.datetime);
    write_gps_fields(w, info);
    write_unsigned_field(w, "width", info.has_width, info.width);
    write_unsigned_field(w, "height", info.has_height, info.height);
    write_unsigned_field(w, "orientation", info.has_orientation, info.orientation);
    write_text_field(w, "software", info.has_software, info.software);
    append(w, "}");
}

const char *write_json_text(std::string_view text, json_buffer out)
{
    json_writer w{out};
    append(w, text);
    return out.data();
}

} // namespace velmora
