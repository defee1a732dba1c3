#include "rmeta_record.h"

#include "xmp_filter.h"

#include <string>
#include <string_view>
#include <vector>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::file_range;
using velmora::fits;

// "RMETA\0", then the byte order ("II" or "MM"), the part's number at 4 (0
// for the field record), and at 8 where its directory lies from the byte
// order on. The directory gives the number of fields and, 10 bytes on,
// sections: a type, a size that counts two bytes more than the data, data.
constexpr std::string_view RMETA_IDENTIFIER{"RMETA\0", 6};
constexpr std::uint64_t RMETA_PART_NUMBER = 4;
constexpr std::uint64_t RMETA_DIRECTORY = 8;
constexpr std::uint64_t RMETA_MIN_SIZE = 20; // from the byte order on
constexpr std::uint64_t RMETA_SECTIONS = 10; // from the directory
constexpr std::uint64_t RMETA_SECTION_HEADER = 4;
constexpr std::uint16_t RMETA_MAX_FIELDS = 100;
constexpr std::uint16_t SECTION_NAMES = 1;
constexpr std::uint16_t SECTION_TEXTS = 2;
constexpr std::uint16_t SECTION_TEXTS_TOO = 18;
constexpr std::uint16_t SECTION_NUMBERS = 3;
constexpr std::uint16_t SECTION_PLAIN = 16;
// A blanked name and text keep their length, so the fields after them keep
// their places in the lists that NULs divide.
constexpr std::uint8_t TEXT_BLANK = ' ';

// The NUL-divided parts of a section's data, at most `count` of them, each
// with its place.
std::vector<file_range> parts_of(byte_span data, std::uint64_t at, std::uint64_t count)
{
    std::vector<file_range> parts;
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i <= data.size() && parts.size() < count; ++i) {
        if (i == data.size() || data[i] == 0) {
            parts.push_back({at + start, i - start});
            start = i + 1;
        }
    }
    return parts;
}

struct rmeta_sections {
    std::vector<file_range> names;
    std::vector<file_range> texts;
    std::optional<std::uint64_t> numbers; // where the menu numbers begin
    bool whole = true;                    // false when a section is damaged or of a type not known
};

rmeta_sections read_sections(byte_span p, std::uint64_t at, std::uint64_t fields, bool big_endian)
{
    rmeta_sections s;
    while (fits(p.size(), at, RMETA_SECTION_HEADER)) {
        const std::uint16_t type = velmora::read_u16(p, at, big_endian);
        const std::uint16_t size = velmora::read_u16(p, at + 2, big_endian);
        if (size == 0)
            break;
        at += RMETA_SECTION_HEADER;
        if (size < 2 || !fits(p.size(), at, size - 2u)) {
            s.whole = false;
            break;
        }
        const byte_span data = p.subspan(at, size - 2u);
        if (type == SECTION_NAMES)
            s.names = parts_of(data, at, fields);
        else if (type == SECTION_TEXTS || type == SECTION_TEXTS_TOO)
            s.texts = parts_of(data, at, fields);
        else if (type == SECTION_NUMBERS && data.size() >= 2 * fields)
            s.numbers = at;
        else if (type != SECTION_PLAIN)
            s.whole = false;
        at += data.size();
    }
    return s;
}

} // namespace

std::optional<vendor_record> read_rmeta(byte_span payload, std::uint64_t base)
{
    if (!velmora::begins_with(payload, RMETA_IDENTIFIER))
        return std::nullopt;
    const byte_span p = payload.subspan(RMETA_IDENTIFIER.size());
    const std::uint64_t p_base = base + RMETA_IDENTIFIER.size();
    vendor_record out;
    const bool big_endian = velmora::begins_with(p, "MM");
    const auto unread = [&] {
        out.facts.push_back({"rmeta", fact_kind::vendor, base});
        return out;
    };
    if (p.size() < RMETA_MIN_SIZE || !(big_endian || velmora::begins_with(p, "II")))
        return unread();
    if (velmora::read_u16(p, RMETA_PART_NUMBER, big_endian) != 0)
        return std::nullopt;
    const std::uint64_t directory = velmora::read_u16(p, RMETA_DIRECTORY, big_endian);
    if (!fits(p.size(), directory, 2))
        return unread();
    const std::uint64_t fields = velmora::read_u16(p, directory, big_endian);
    if (fields > RMETA_MAX_FIELDS)
        return unread();
    const rmeta_sections s = read_sections(p, directory + RMETA_SECTIONS, fields, big_endian);
    for (std::uint64_t i = 0; i < fields; ++i) {
        const file_range name = i < s.names.size() ? s.names[i] : file_range{0, 0};
        const file_range text = i < s.texts.size() ? s.texts[i] : file_range{0, 0};
        const auto meaning = meaning_of_name(text_of(p.subspan(name.offset, name.size)));
        if (!meaning)
            continue;
        std::string value = report_text(p.subspan(text.offset, text.size));
        if (value.empty() && s.numbers)
            value = std::to_string(velmora::read_u16(p, *s.numbers + 2 * i, big_endian));
        out.facts.push_back({"rmeta." + report_text(p.subspan(name.offset, name.size)), *meaning,
                             p_base + name.offset, value});
        if (*meaning != fact_kind::position && *meaning != fact_kind::place)
            continue;
        // The name goes with its text and number, so that no reader names it.
        out.blanks.push_back({p_base + name.offset, name.size, TEXT_BLANK, *meaning});
        out.blanks.push_back({p_base + text.offset, text.size, TEXT_BLANK, *meaning});
        if (s.numbers)
            out.blanks.push_back({p_base + *s.numbers + 2 * i, 2, 0, *meaning});
    }
    if (!s.whole)
        out.facts.push_back({"rmeta", fact_kind::vendor, base});
    return out;
}

} // namespace privacy
