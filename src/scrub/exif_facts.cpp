#include "exif_facts.h"

#include "extract.h"
#include "jpeg_scan.h"
#include "maker_notes.h"
#include "tiff.h"
#include "tiff_blank.h"
#include "tiff_walk.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;

constexpr std::uint16_t ORIENTATION_LAST = 8;
constexpr std::uint64_t INLINE_VALUE_SIZE = 4;
constexpr int BLANK_ROUNDS = 3;

constexpr std::uint16_t TAG_INTEROP_POINTER = 0xA005;
constexpr std::uint16_t TAG_SUB_IFDS = 0x014A;
constexpr std::uint16_t TIFF_TYPE_ASCII = 2;
constexpr std::uint16_t TIFF_TYPE_LONG = 4;
constexpr std::uint16_t TIFF_TYPE_IFD = 13;
// Beyond this many, a block's directories are a trap, not a photo's.
constexpr std::size_t MAX_DIRECTORIES = 256;
constexpr std::size_t MAX_VALUE_SIZE = 96;

// The entry at `at`, and its value where it lies outside the entry; for a
// GPS pointer, the directory it points to with its values.
std::vector<byte_range> entry_ranges(byte_span tiff, bool big_endian, std::uint64_t at,
                                     const velmora::ifd_entry_fields &entry)
{
    std::vector<byte_range> ranges{{at, velmora::IFD_ENTRY_SIZE}};
    const std::uint64_t size = velmora::tiff_type_size(entry.type) * std::uint64_t{entry.count};
    if (entry.tag != velmora::TAG_GPS_POINTER) {
        if (size > INLINE_VALUE_SIZE)
            ranges.push_back({entry.value, size});
        return ranges;
    }
    const auto gps = velmora::read_ifd(tiff, entry.value, big_endian);
    if (!gps)
        return ranges;
    ranges.push_back({gps->offset, velmora::IFD_COUNT_SIZE + velmora::IFD_ENTRY_SIZE * gps->count +
                                       velmora::IFD_LINK_SIZE});
    for (std::uint64_t i = 0; i < gps->count; ++i) {
        const auto value = velmora::decode_ifd_entry(velmora::ifd_entry(tiff, *gps, i), big_endian);
        const std::uint64_t value_size = velmora::tiff_type_size(value.type) * std::uint64_t{value.count};
        if (value_size > INLINE_VALUE_SIZE)
            ranges.push_back({value.value, value_size});
    }
    return ranges;
}

// A text entry's value for the report; nothing for other types, long texts
// and texts that are not printable.
std::string entry_text(byte_span tiff, std::uint64_t at, const velmora::ifd_entry_fields &entry)
{
    if (entry.type != TIFF_TYPE_ASCII || entry.count == 0 || entry.count > MAX_VALUE_SIZE + 1)
        return {};
    char text[MAX_VALUE_SIZE + 1] = {};
    velmora::read_ifd_string(tiff, entry.count, entry.value,
                             velmora::ifd_entry_field(tiff.subspan(at).first<velmora::IFD_ENTRY_SIZE>()),
                             text);
    const std::string value(text);
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return {};
    return value;
}

void zero_beyond_header(std::span<std::uint8_t> out, byte_range range)
{
    // The header stays: the IFD0 offset must remain valid.
    if (!fits(out.size(), range.offset, range.size))
        return;
    const std::uint64_t start = std::max(range.offset, velmora::TIFF_HEADER_SIZE);
    const std::uint64_t end = range.offset + range.size;
    if (start < end)
        velmora::zero_range(out, start, end - start);
}

// How a directory is reached: as IFD0, by a pointer to a sub-directory
// (Exif, interoperability, SubIFDs), along IFD0's chain of links, by a GPS
// pointer.
enum reach : std::uint8_t {
    REACH_IFD0 = 1,
    REACH_EXIF = 2,
    REACH_IFD1 = 4,
    REACH_GPS = 8,
};

struct reached_directory {
    velmora::ifd dir;
    std::uint8_t ways; // of `reach`
};

struct directories {
    bool big_endian;
    std::vector<reached_directory> reached; // IFD0 first, then in the order met, each offset once
};

// The offsets a pointer entry holds: one in its field, as readers take an
// Exif or interoperability pointer whatever its count, or several at its
// offset for a list of SubIFDs.
std::vector<std::uint64_t> pointed_offsets(byte_span tiff, const velmora::ifd_entry_fields &entry,
                                           bool big_endian)
{
    if (entry.count <= 1 || entry.tag != TAG_SUB_IFDS)
        return {entry.value};
    std::vector<std::uint64_t> offsets;
    if ((entry.type != TIFF_TYPE_LONG && entry.type != TIFF_TYPE_IFD) ||
        !fits(tiff.size(), entry.value, std::uint64_t{entry.count} * 4))
        return offsets;
    for (std::uint64_t i = 0; i < entry.count && i < MAX_DIRECTORIES; ++i)
        offsets.push_back(velmora::read_u32(tiff, entry.value + 4 * i, big_endian));
    return offsets;
}

// Every directory that a pointer or a link reaches, from IFD0 on, each
// offset once; a directory pointed to again, IFD0 included, is not walked
// again but looked through for the tags of each way it is reached by. GPS
// directories hold no pointers that a reader follows.
std::optional<directories> exif_directories(byte_span tiff)
{
    const auto opened = velmora::open_tiff(tiff, velmora::byte_order_rule::lenient);
    if (opened.outcome != velmora::tiff_opening::opened)
        return std::nullopt;
    const bool big_endian = opened.block.big_endian;
    const velmora::ifd ifd0 = opened.block.ifd0;
    directories dirs{big_endian, {{ifd0, REACH_IFD0}}};
    // By offset: the directory's place in `reached`, or UNREADABLE.
    constexpr std::size_t UNREADABLE = SIZE_MAX;
    std::unordered_map<std::uint64_t, std::size_t> met{{ifd0.offset, 0}};
    const auto reach_at = [&](std::uint64_t offset, reach way) {
        if (offset == 0 || dirs.reached.size() >= MAX_DIRECTORIES)
            return;
        const auto [it, fresh] = met.try_emplace(offset, UNREADABLE);
        if (fresh) {
            const auto dir = velmora::read_ifd(tiff, offset, big_endian);
            if (!dir)
                return;
            it->second = dirs.reached.size();
            dirs.reached.push_back({*dir, 0});
        }
        if (it->second != UNREADABLE)
            dirs.reached[it->second].ways |= way;
    };
    // `reached` grows as it is walked: each directory is walked once, in
    // the order met.
    for (std::size_t next = 0; next < dirs.reached.size(); ++next) {
        const reached_directory d = dirs.reached[next];
        if (d.ways == REACH_GPS)
            continue;
        for (std::uint64_t i = 0; i < d.dir.count; ++i) {
            const auto entry = velmora::decode_ifd_entry(velmora::ifd_entry(tiff, d.dir, i), big_endian);
            if (entry.tag == velmora::TAG_EXIF_POINTER || entry.tag == TAG_INTEROP_POINTER ||
                entry.tag == TAG_SUB_IFDS) {
                for (const std::uint64_t offset : pointed_offsets(tiff, entry, big_endian))
                    reach_at(offset, REACH_EXIF);
            } else if (entry.tag == velmora::TAG_GPS_POINTER) {
                reach_at(entry.value, REACH_GPS);
            }
        }
        if ((d.ways & (REACH_IFD0 | REACH_IFD1)) == 0)
            continue;
        const std::uint64_t link = velmora::ifd_entry_offset(d.dir, d.dir.count);
        if (fits(tiff.size(), link, velmora::IFD_LINK_SIZE))
            reach_at(velmora::read_u32(tiff, link, big_endian), REACH_IFD1);
    }
    return dirs;
}

// The entries [first, end) of a directory.
struct entry_run {
    std::uint64_t first;
    std::uint64_t end;
};

// Calls `visit` with the offset of each entry of the directories reached
// `way`, once however they overlap: directories that share entries lie on
// one lattice of 12 bytes, so their runs, ordered, are walked as one.
template <typename F> void for_each_entry(const directories &dirs, reach way, F visit)
{
    std::vector<entry_run> runs;
    for (const reached_directory &d : dirs.reached)
        if ((d.ways & way) != 0)
            runs.push_back(
                {velmora::ifd_entry_offset(d.dir, 0), velmora::ifd_entry_offset(d.dir, d.dir.count)});
    const auto lattice = [](const entry_run &r) { return r.first % velmora::IFD_ENTRY_SIZE; };
    std::sort(runs.begin(), runs.end(), [&](const entry_run &a, const entry_run &b) {
        return lattice(a) != lattice(b) ? lattice(a) < lattice(b) : a.first < b.first;
    });
    std::uint64_t next = 0; // the first entry not yet walked on the run's lattice
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i == 0 || lattice(runs[i]) != lattice(runs[i - 1]))
            next = runs[i].first;
        for (std::uint64_t at = std::max(next, runs[i].first); at < runs[i].end;
             at += velmora::IFD_ENTRY_SIZE)
            visit(at);
        next = std::max(next, runs[i].end);
    }
}

// Takes the blanked (all-zero) entries out of the directory at `dir` in
// `out`: the others move up, the count and the link follow them, and the
// freed bytes at the end are zero. Readers that give up on a directory with
// an entry of type 0 then still read the rest.
void compact_directory(std::span<std::uint8_t> out, const velmora::ifd &dir, bool big_endian)
{
    const std::uint64_t first = velmora::ifd_entry_offset(dir, 0);
    const std::uint64_t end = velmora::ifd_entry_offset(dir, dir.count);
    const bool has_link = fits(out.size(), end, velmora::IFD_LINK_SIZE);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < dir.count; ++i) {
        const auto entry = out.subspan(velmora::ifd_entry_offset(dir, i), velmora::IFD_ENTRY_SIZE);
        if (std::all_of(entry.begin(), entry.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        std::copy(entry.begin(), entry.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(first + kept * velmora::IFD_ENTRY_SIZE));
        ++kept;
    }
    if (kept == dir.count)
        return;
    std::uint8_t link[velmora::IFD_LINK_SIZE] = {};
    if (has_link)
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(end), velmora::IFD_LINK_SIZE, link);
    const std::uint64_t new_end = first + kept * velmora::IFD_ENTRY_SIZE;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(new_end),
              out.begin() + static_cast<std::ptrdiff_t>(has_link ? end + velmora::IFD_LINK_SIZE : end),
              std::uint8_t{0});
    if (has_link)
        std::copy(std::begin(link), std::end(link), out.begin() + static_cast<std::ptrdiff_t>(new_end));
    const auto count = static_cast<std::uint16_t>(kept);
    velmora::write_u16(out, dir.offset, count, big_endian);
}

} // namespace

std::vector<exif_fact> find_exif_facts(byte_span tiff)
{
    std::vector<exif_fact> out;
    const auto dirs = exif_directories(tiff);
    if (!dirs) {
        // A block that cannot be walked may hold anything, unless it is
        // blank: it all goes.
        const auto body = tiff.subspan(std::min<std::uint64_t>(tiff.size(), velmora::TIFF_HEADER_SIZE));
        if (std::any_of(body.begin(), body.end(), [](std::uint8_t b) { return b != 0; }))
            out.push_back({{"unreadable", fact_kind::unchecked},
                           {{velmora::TIFF_HEADER_SIZE, tiff.size() - velmora::TIFF_HEADER_SIZE}}});
        return out;
    }
    const struct {
        reach way;
        const char *prefix;
    } looks[] = {{REACH_IFD0, ""}, {REACH_EXIF, "exif."}, {REACH_IFD1, "ifd1."}};
    // An entry is one fact, under the first way that reaches it.
    std::unordered_set<std::uint64_t> found;
    std::vector<std::pair<std::string, velmora::ifd_entry_fields>> notes; // where, entry
    for (const auto &look : looks) {
        for_each_entry(*dirs, look.way, [&](std::uint64_t at) {
            const auto entry = velmora::decode_ifd_entry(tiff.subspan(at).first<velmora::IFD_ENTRY_SIZE>(),
                                                         dirs->big_endian);
            const watched_tag *match = watched_in(EXIF_WATCHED_TAGS, entry.tag);
            if (match == nullptr || !found.insert(at).second)
                return;
            out.push_back(
                {{std::string(look.prefix) + match->name, match->what, at, entry_text(tiff, at, entry)},
                 entry_ranges(tiff, dirs->big_endian, at, entry)});
            if (entry.tag == TAG_MAKER_NOTE)
                notes.emplace_back(out.back().found.where + ".", entry);
        });
    }
    // A note's layout may go by the camera's make, as IFD0 gives it.
    const auto make =
        std::find_if(out.begin(), out.end(), [](const exif_fact &f) { return f.found.where == "make"; });
    for (const auto &[where, entry] : notes) {
        const std::uint64_t size = velmora::tiff_type_size(entry.type) * std::uint64_t{entry.count};
        if (size <= INLINE_VALUE_SIZE)
            continue;
        for (exif_fact &f :
             find_maker_note_facts(tiff, dirs->big_endian, entry.value, size,
                                   make == out.end() ? std::string() : make->found.value, where))
            out.push_back(std::move(f));
    }
    return out;
}

namespace {

void blank_once(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    velmora::blank_exif_tiff(tiff, out, mode);
    std::vector<std::uint64_t> blanked_entries;
    std::vector<note_directory> notes_closed;
    for (const exif_fact &found : find_exif_facts(tiff)) {
        if (!mode_removes(mode, found.found.what))
            continue;
        blanked_entries.push_back(found.blanks.front().offset);
        for (const byte_range &range : found.blanks)
            zero_beyond_header(out, range);
        if (found.closes)
            notes_closed.push_back(*found.closes);
    }
    // Only the directories that lost an entry close up: IFD0, which the
    // library blanks in, and those holding a removed entry. A zero entry
    // that was there before is no removal, and a stray directory's bytes
    // are left as they are.
    const auto holds_blanked = [&](const velmora::ifd &dir) {
        const std::uint64_t first = velmora::ifd_entry_offset(dir, 0);
        const std::uint64_t end = velmora::ifd_entry_offset(dir, dir.count);
        return std::any_of(blanked_entries.begin(), blanked_entries.end(), [&](std::uint64_t at) {
            return at >= first && at < end && (at - first) % velmora::IFD_ENTRY_SIZE == 0;
        });
    };
    if (const auto dirs = exif_directories(tiff)) {
        for (const reached_directory &d : dirs->reached) {
            if ((d.ways & REACH_IFD0) != 0 || holds_blanked(d.dir))
                compact_directory(out, d.dir, dirs->big_endian);
        }
    }
    for (const note_directory &d : notes_closed)
        close_up_note_directory(out, d);
}

bool holds_removed_fact(byte_span tiff, int mode)
{
    const auto facts = find_exif_facts(tiff);
    return std::any_of(facts.begin(), facts.end(),
                       [&](const exif_fact &f) { return mode_removes(mode, f.found.what); });
}

} // namespace

void blank_exif_facts(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    blank_once(tiff, out, mode);
    // Directories that overlap can bring a blanked entry back when one of
    // them is compacted: blank the result again, and when that does not
    // settle it, keep nothing but the header.
    for (int round = 0; round < BLANK_ROUNDS && holds_removed_fact(out, mode); ++round) {
        const std::vector<std::uint8_t> again(out.begin(), out.end());
        blank_once(again, out, mode);
    }
    if (holds_removed_fact(out, mode))
        zero_beyond_header(out, {velmora::TIFF_HEADER_SIZE, out.size()});
}

std::optional<std::uint16_t> exif_orientation(byte_span tiff)
{
    // The library's reading, so that the copy turns as `read` says.
    velmora::exif_info info;
    if (velmora::read_exif_info(tiff, info) != velmora::exif_outcome::filled || info.has_orientation == 0 ||
        info.orientation < 1 || info.orientation > ORIENTATION_LAST)
        return std::nullopt;
    return static_cast<std::uint16_t>(info.orientation);
}

std::vector<std::uint8_t> orientation_only_exif(std::uint16_t orientation)
{
    // Big-endian header, IFD0 at 8 with one SHORT entry and no next directory.
    const std::uint8_t tiff[] = {
        'M',
        'M',
        0x00,
        0x2A,
        0x00,
        0x00,
        0x00,
        0x08, // header
        0x00,
        0x01, // one entry
        0x01,
        0x12,
        0x00,
        0x03,
        0x00,
        0x00,
        0x00,
        0x01, // Orientation, SHORT, 1
        static_cast<std::uint8_t>(orientation >> 8),
        static_cast<std::uint8_t>(orientation & 0xFF),
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00, // no IFD1
    };
    std::vector<std::uint8_t> out(sizeof velmora::EXIF_IDENTIFIER + sizeof tiff);
    std::copy(std::begin(velmora::EXIF_IDENTIFIER), std::end(velmora::EXIF_IDENTIFIER), out.begin());
    std::copy(std::begin(tiff), std::end(tiff), out.begin() + sizeof velmora::EXIF_IDENTIFIER);
    return out;
}

} // namespace privacy
