/*
 * Judges the text of an EXIF report against a strict, compact JSON grammar, and derives a file and
 * a strip mode from raw fuzz input. The text check moves one cursor forward: report_fault opens
 * the object and reads the first key, which sends the rest either to the error path or to the
 * field path. Both write trouble into the cursor's fault string, where the first message stays,
 * and an empty string at the end means the text passed. The mode comes from a hash over the whole
 * input, and mode_choosing_byte inverts that hash by trying last bytes.
 */
#include "checks.h"

#include "velmora_exif.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

namespace fuzz {

namespace {

enum class value_kind { text, unsigned_integer, number };

struct key_rule {
    std::string_view name;
    value_kind kind;
};

// The report's keys in the only order in which they may appear.
constexpr key_rule REPORT_KEYS[] = {
    {"make", value_kind::text},
    {"model", value_kind::text},
    {"datetime", value_kind::text},
    {"gps_lat", value_kind::number},
    {"gps_lon", value_kind::number},
    {"gps_alt", value_kind::number},
    {"width", value_kind::unsigned_integer},
    {"height", value_kind::unsigned_integer},
    {"orientation", value_kind::unsigned_integer},
    {"software", value_kind::text},
};
// These indexes point into REPORT_KEYS, so they must change with the table when a key before the
// GPS ones is added or removed.
constexpr std::size_t KEY_GPS_LAT = 3;
constexpr std::size_t KEY_GPS_LON = 4;
constexpr std::size_t KEY_GPS_ALT = 5;

constexpr std::string_view ERROR_KEY = "error";
constexpr std::string_view ERROR_TEXTS[] = {"cannot open file", "not a JPEG file", "invalid EXIF data"};

constexpr unsigned char FIRST_PRINTABLE = 0x20;

constexpr std::uint64_t SOI_SIZE = 2;
constexpr std::uint8_t PNG_SIGNATURE[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

constexpr std::uint32_t FNV_OFFSET_BASIS = 2166136261u;
constexpr std::uint32_t FNV_PRIME = 16777619u;
// Choices from here up stand for modes the library must refuse; below, the
// choice picks one of the three valid modes, each as often.
constexpr std::uint8_t FIRST_INVALID_MODE_CHOICE = 0xFC;
constexpr int VALID_MODE_COUNT = 3;
// Indexed by the choice less 0xFC, so it needs one entry for each of 0xFC to 0xFF.
constexpr int INVALID_MODES[] = {3, -1, INT_MIN, INT_MAX};

using bytes_buffer = std::vector<std::uint8_t>;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over the text; every reader leaves `fault` set when it fails.
struct reader {
    std::string_view text;
    std::size_t pos = 0;
    std::string fault;

    bool at_end() const { return pos >= text.size(); }
    // Gives NUL at the end, so the readers can look ahead without a bounds check of their own; a
    // real NUL byte is refused just the same.
    char peek() const { return at_end() ? '\0' : text[pos]; }

    // Returns false so that a reader can leave with its result. The message names pos, so the
    // cursor must stand on the offending byte.
    bool fail(std::string what)
    {
        if (fault.empty())
            fault = std::move(what) + " at byte " + std::to_string(pos);
        return false;
    }

    bool expect(char c)
    {
        if (peek() != c)
            return fail(std::string("expected '") + c + "'");
        ++pos;
        return true;
    }

    std::size_t digits()
    {
        const std::size_t start = pos;
        while (is_digit(peek()))
            ++pos;
        return pos - start;
    }

    // A JSON string; its value with the simple escapes resolved.
    std::optional<std::string> string()
    {
        if (!expect('"'))
            return std::nullopt;
        std::string value;
        while (!at_end()) {
            const char c = text[pos++];
            if (c == '"')
                return value;
            // Without the cast, a byte such as 0xC3 would be negative where char is signed and
            // would pass for a control byte.
            if (static_cast<unsigned char>(c) < FIRST_PRINTABLE) {
                --pos;
                fail("raw control byte in a string");
                return std::nullopt;
            }
            if (c != '\\') {
                value += c;
                continue;
            }
            // A backslash at the very end gives NUL here, which falls to the default and fails
            // there.
            const char e = peek();
            ++pos;
            switch (e) {
            case '"':
                value += '"';
                break;
            case '\\':
                value += '\\';
                break;
            case '/':
                value += '/';
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'u':
                for (int i = 0; i < 4; ++i, ++pos) {
                    if (!is_hex_digit(peek())) {
                        fail("bad \\u escape");
                        return std::nullopt;
                    }
                }
                value += '?';
                break;
            default:
                --pos;
                fail("bad escape");
                return std::nullopt;
            }
        }
        fail("unterminated string");
        return std::nullopt;
    }

    // A JSON number; `integer` when it is digits alone.
    bool number(bool &integer)
    {
        integer = true;
        if (peek() == '-') {
            integer = false;
            ++pos;
        }
        // A leading zero is the whole integer part: for 01 the cursor stops at the 1, where the
        // caller wants a comma or a brace and fails.
        if (peek() == '0')
            ++pos;
        else if (digits() == 0)
            return fail("expected a number");
        if (peek() == '.') {
            integer = false;
            ++pos;
            if (digits() == 0)
                return fail("no digits after the point");
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++pos;
            if (peek() == '+' || peek() == '-')
                ++pos;
            if (digits() == 0)
                return fail("no digits in the exponent");
        }
        return true;
    }

    // Checks the shape alone: digits are not converted, and text_value, which may be null, is
    // filled just for text.
    bool value(value_kind kind, std::string *text_value)
    {
        if (kind == value_kind::text) {
            auto s = string();
            if (s && text_value != nullptr)
                *text_value = std::move(*s);
            return s.has_value();
        }
        bool integer = false;
        if (!number(integer))
            return false;
        if (kind == value_kind::unsigned_integer && !integer)
            return fail("expected an unsigned integer");
        return true;
    }
};

std::optional<std::size_t> report_key_index(std::string_view key)
{
    const auto it = std::find_if(std::begin(REPORT_KEYS), std::end(REPORT_KEYS),
                                 [&](const key_rule &r) { return r.name == key; });
    if (it == std::end(REPORT_KEYS))
        return std::nullopt;
    return static_cast<std::size_t>(it - std::begin(REPORT_KEYS));
}

// The rest of an object whose first key was "error".
void read_error_object(reader &in)
{
    std::string message;
    if (!in.value(value_kind::text, &message))
        return;
    if (std::find(std::begin(ERROR_TEXTS), std::end(ERROR_TEXTS), message) == std::end(ERROR_TEXTS)) {
        in.fail("unknown error text \"" + message + "\"");
        return;
    }
    in.expect('}');
}

// Expects the cursor just after the first key's colon. Each round judges a key's place, reads its
// value, then either ends at the brace or reads the next key and colon.
void read_report_fields(reader &in, std::string first_key)
{
    std::optional<std::size_t> previous;
    std::string key = std::move(first_key);
    for (;;) {
        const auto index = report_key_index(key);
        if (!index) {
            in.fail("unknown key \"" + key + "\"");
            return;
        }
        // The index is also the rank, so this refuses a repeated key as well as one that goes
        // backwards.
        if (previous && *index <= *previous) {
            in.fail("key \"" + key + "\" out of order");
            return;
        }
        // Latitude and longitude form one field, and the altitude only ever
        // continues it.
        const bool after_lat = previous == KEY_GPS_LAT;
        // After gps_lat (3) the next index must be 4, and 4 is refused elsewhere. With make (0)
        // before gps_alt (5), the first half finds nothing wrong but the second refuses, since 0
        // is not 4.
        if (after_lat != (*index == KEY_GPS_LON) || (*index == KEY_GPS_ALT && previous != KEY_GPS_LON)) {
            in.fail("key \"" + key + "\" not where the GPS field puts it");
            return;
        }
        if (!in.value(REPORT_KEYS[*index].kind, nullptr))
            return;
        previous = index;
        if (in.peek() == '}') {
            ++in.pos;
            // The rule above acts when another key arrives, so an object that closes right after
            // gps_lat needs its own test.
            if (previous == KEY_GPS_LAT)
                in.fail("gps_lat without gps_lon");
            return;
        }
        if (!in.expect(','))
            return;
        auto next = in.string();
        if (!next || !in.expect(':'))
            return;
        key = std::move(*next);
    }
}

} // namespace

strip_input split_strip_input(velmora::byte_span data)
{
    // FNV-1a: its last step multiplies by an odd number, so that the last
    // byte alone can steer the low byte to any value.
    std::uint32_t hash = FNV_OFFSET_BASIS;
    for (const std::uint8_t b : data)
        hash = (hash ^ b) * FNV_PRIME;
    const auto choice = static_cast<std::uint8_t>(hash);
    // For example 0xFB is 251, and 251 % 3 gives mode 2, while 0xFD takes entry 1 of the table,
    // mode -1.
    const int mode = choice < FIRST_INVALID_MODE_CHOICE ? choice % VALID_MODE_COUNT
                                                        : INVALID_MODES[choice - FIRST_INVALID_MODE_CHOICE];
    return {data, mode};
}

// Tries the 256 endings in turn and returns the first that fits. The endings reach each choice
// once, so a mode that split_strip_input can give is found; the 0 at the end is left for other
// modes.
std::uint8_t mode_choosing_byte(velmora::byte_span file, int mode)
{
    bytes_buffer data(file.begin(), file.end());
    data.push_back(0);
    for (int b = 0; b <= UINT8_MAX; ++b) {
        data.back() = static_cast<std::uint8_t>(b);
        if (split_strip_input(data).mode == mode)
            return data.back();
    }
    return 0;
}

bool starts_as_jpeg(velmora::byte_span file)
{
    return file.size() >= SOI_SIZE && file[0] == 0xFF && file[1] == 0xD8;
}

bool starts_as_png(velmora::byte_span file)
{
    // The size test comes first, since std::equal reads eight bytes from the file without a check
    // of its own.
    return file.size() >= std::size(PNG_SIGNATURE) &&
           std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), file.begin());
}

std::string report_fault(std::string_view text)
{
    reader in{text, 0, {}};
    if (!in.expect('{'))
        return in.fault;
    if (in.peek() == '}') {
        ++in.pos;
    } else {
        auto key = in.string();
        if (!key || !in.expect(':'))
            return in.fault;
        if (*key == ERROR_KEY)
            read_error_object(in);
        else
            read_report_fields(in, std::move(*key));
    }
    // An empty object comes here too, so {}} fails on the second brace.
    if (in.fault.empty() && !in.at_end())
        in.fail("text after the object");
    return in.fault;
}

} // namespace fuzz
