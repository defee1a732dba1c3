/*
 * Tells from the text of an exif_read report which facts a strip would remove and whether the copy
 * would display turned. read_facts has the engine write the report for an open file, and
 * parse_report cuts it into field names and an Orientation value. lost_facts and loses_rotation
 * then judge those facts by the strip mode, without touching the file. copy_rotates joins the two
 * halves, and reads the file only when the mode and extras can let the Orientation go.
 */
#include "copy_facts.h"

#include "run/engine.h"

#include "velmora_exif.h"
#include "velmora_scrub.h"

#include <charconv>

namespace tool {
namespace {

// The Orientation that means "as stored".
constexpr std::uint32_t ORIENTATION_NORMAL = 1;

void add(std::string &list, const char *name)
{
    list += list.empty() ? name : std::string(", ") + name;
}

// The end of the JSON string that starts at `at` (its opening quote), past
// its closing quote; npos when it has none.
std::size_t string_end(std::string_view text, std::size_t at)
{
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

} // namespace

unsigned copy_flags(const copy_extras &extras)
{
    unsigned flags = 0;
    if (extras.exact)
        flags |= VELMORA_SCRUB_EXACT;
    if (extras.drop_orientation)
        flags |= VELMORA_SCRUB_DROP_ORIENTATION;
    return flags;
}

// Text that breaks the expected shape ends the walk, and the fields found up to there are kept. In
// {"width":640} the key's opening quote is at 1, key_end is 8, and the value runs from 9 up to the
// brace at 12.
reported_facts parse_report(std::string_view report)
{
    reported_facts facts;
    // The report is one flat object whose keys are plain names.
    std::size_t at = 1;
    while (at < report.size() && report[at] == '"') {
        const std::size_t key_end = string_end(report, at);
        if (key_end == std::string_view::npos || key_end >= report.size() || report[key_end] != ':')
            break;
        const std::string_view key = report.substr(at + 1, key_end - at - 2);
        std::size_t value = key_end + 1;
        // A quoted value is passed with string_end, as a comma or brace inside it would otherwise
        // be taken for its end.
        std::size_t end = value < report.size() && report[value] == '"' ? string_end(report, value)
                                                                        : report.find_first_of(",}", value);
        if (end == std::string_view::npos)
            break;
        // A value that is quoted or too large for 32 bits leaves the Orientation unset, though its
        // name still enters the fields.
        if (key == "orientation") {
            std::uint32_t n = 0;
            if (std::from_chars(report.data() + value, report.data() + end, n).ec == std::errc{})
                facts.orientation = n;
        }
        if (key != "error")
            facts.fields.emplace(key);
        at = end < report.size() && report[end] == ',' ? end + 1 : report.size();
    }
    return facts;
}

std::optional<reported_facts> read_facts(velmora::byte_reader &file)
{
    std::string report;
    velmora_scrub_error error{};
    if (engine_read(file, report, error) != VELMORA_SCRUB_OK)
        return std::nullopt;
    return parse_report(report);
}

std::string lost_facts(const reported_facts &facts, int mode)
{
    const bool all = mode == EXIF_STRIP_ALL;
    const bool device = all || mode == EXIF_STRIP_GPS_AND_DEVICE;
    const auto has = [&](const char *name) { return facts.fields.count(name) != 0; };
    std::string list;
    if (device && has("make"))
        add(list, "make");
    if (device && has("model"))
        add(list, "model");
    if (all && has("datetime"))
        add(list, "date and time");
    // No mode is tested here: the GPS section counts as lost whatever the mode.
    if (has("gps_lat"))
        add(list, "GPS section");
    if (all && (has("width") || has("height")))
        add(list, "dimensions");
    if (all && has("orientation"))
        add(list, "orientation");
    if (device && has("software"))
        add(list, "software");
    return list;
}

bool loses_rotation(const reported_facts &facts, int mode)
{
    return mode == EXIF_STRIP_ALL && facts.orientation && *facts.orientation != ORIENTATION_NORMAL;
}

bool copy_rotates(velmora::byte_reader &file, bool jpeg, int mode, const copy_extras &extras)
{
    if (!jpeg || mode != EXIF_STRIP_ALL || !(extras.exact || extras.drop_orientation))
        return false;
    const std::optional<reported_facts> facts = read_facts(file);
    return facts && loses_rotation(*facts, mode);
}

} // namespace tool
