#include "tiff_format.h"

#include "exif_facts.h"
#include "iptc_filter.h"
#include "maker_notes.h"
#include "xmp_filter.h"

#include "tiff.h"
#include "velmora_exif.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>

namespace privacy {
namespace {

using velmora::byte_span;
using velmora::fits;

constexpr std::uint16_t BIGTIFF_MAGIC = 43;
constexpr std::uint16_t BIGTIFF_OFFSET_SIZE = 8;
constexpr std::uint64_t CLASSIC_HEADER_SIZE = 8;
constexpr std::uint64_t BIGTIFF_HEADER_SIZE = 16;

constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_IFD = 13;
constexpr std::uint16_t TYPE_LONG8 = 16;
constexpr std::uint16_t TYPE_IFD8 = 18;

constexpr std::uint16_t TAG_STRIP_OFFSETS = 273;
constexpr std::uint16_t TAG_STRIP_BYTE_COUNTS = 279;
constexpr std::uint16_t TAG_TILE_OFFSETS = 324;
constexpr std::uint16_t TAG_TILE_BYTE_COUNTS = 325;
constexpr std::uint16_t TAG_SUB_IFDS = 330;
constexpr std::uint16_t TAG_JPEG_INTERCHANGE = 513;
constexpr std::uint16_t TAG_JPEG_INTERCHANGE_LENGTH = 514;
constexpr std::uint16_t TAG_XMP = 700;
constexpr std::uint16_t TAG_IPTC = 33723;
constexpr std::uint16_t TAG_PHOTOSHOP = 34377;
constexpr std::uint16_t TAG_INTEROP_POINTER = 40965;
constexpr std::uint16_t TAG_UNIQUE_CAMERA_MODEL = 50708;
constexpr std::uint16_t TAG_LOCALIZED_CAMERA_MODEL = 50709;
constexpr std::uint16_t TAG_DNG_PRIVATE_DATA = 50740;

// A walk reads at most this many directories and pointers to them, and as
// many entries and numbers in all as the file could hold without overlap and
// this many again: beyond that the file is built to cost, not to be read.
constexpr std::size_t MAX_DIRECTORIES = 4096;
constexpr std::size_t MAX_POINTERS = 65536;
constexpr std::uint64_t SPARE_ENTRIES = 65536;
// How long a text may be to be shown as a fact's value.
constexpr std::uint64_t MAX_VALUE_TEXT = 64;

// What a reader needs to draw the picture, and its colour, under `all`:
// baseline TIFF, the TIFF/EP colour filter array, and the DNG tags of
// colour, linearisation, cropping, masking, opcodes and profiles. Names,
// texts, dates, serial numbers and private data are left out.
constexpr std::uint16_t DRAWING_TAGS[] = {
    254,   255,   256,   257,   258,   259,   262,   263,   264,   265,   266,   273,   274,   277,
    278,   279,   280,   281,   282,   283,   284,   290,   291,   292,   293,   296,   301,   317,
    318,   319,   320,   321,   322,   323,   324,   325,   330,   332,   334,   336,   338,   339,
    340,   341,   342,   347,   512,   513,   514,   515,   517,   518,   519,   520,   521,   529,
    530,   531,   532,   33421, 33422, 34675, 50706, 50707, 50710, 50711, 50712, 50713, 50714, 50715,
    50716, 50717, 50718, 50719, 50720, 50721, 50722, 50723, 50724, 50725, 50726, 50727, 50728, 50729,
    50730, 50731, 50732, 50733, 50734, 50737, 50738, 50739, 50778, 50779, 50780, 50829, 50830, 50831,
    50832, 50833, 50834, 50879, 50937, 50938, 50939, 50940, 50964, 50965, 50970, 50974, 50975, 50981,
    50982, 51008, 51009, 51022, 51041, 51089, 51090, 51091, 51107, 51108, 51109, 51110, 51112, 51125,
    52525, 52529, 52530, 52531, 52532, 52533, 52534, 52535, 52537, 52538, 52543, 52544, 52547,
};
static_assert(std::is_sorted(std::begin(DRAWING_TAGS), std::end(DRAWING_TAGS)));

// The TIFF and DNG tags beside those of every EXIF block.
constexpr watched_tag TIFF_WATCHED_TAGS[] = {
    {TAG_UNIQUE_CAMERA_MODEL, "unique_camera_model", fact_kind::device},
    {TAG_LOCALIZED_CAMERA_MODEL, "localized_camera_model", fact_kind::device},
    {TAG_DNG_PRIVATE_DATA, "dng_private_data", fact_kind::vendor},
};

struct layout {
    bool big_endian;
    bool big; // BigTIFF: 8-byte counts and offsets
    std::uint64_t header_size;
    std::uint64_t count_size;
    std::uint64_t entry_size;
    std::uint64_t field_size; // of the value-or-offset field, and of the link
};

std::uint64_t read_u64(byte_span bytes, std::uint64_t at, bool big_endian)
{
    const std::uint64_t a = velmora::read_u32(bytes, at, big_endian);
    const std::uint64_t b = velmora::read_u32(bytes, at + 4, big_endian);
    return big_endian ? a << 32 | b : b << 32 | a;
}

// An offset or count of the file's width; the caller has tested that it fits.
std::uint64_t read_word(byte_span bytes, std::uint64_t at, const layout &l)
{
    return l.big ? read_u64(bytes, at, l.big_endian) : velmora::read_u32(bytes, at, l.big_endian);
}

void write_word(std::span<std::uint8_t> out, std::uint64_t at, std::uint64_t value, const layout &l,
                std::uint64_t size)
{
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint64_t shift = 8 * (l.big_endian ? size - 1 - i : i);
        out[at + i] = static_cast<std::uint8_t>(value >> shift);
    }
}

std::optional<layout> read_layout(byte_span file)
{
    if (file.size() < CLASSIC_HEADER_SIZE || file[0] != file[1] || (file[0] != 'I' && file[0] != 'M'))
        return std::nullopt;
    const bool big_endian = file[0] == 'M';
    const std::uint16_t magic = velmora::read_u16(file, 2, big_endian);
    if (magic == velmora::TIFF_MAGIC)
        return layout{big_endian, false, CLASSIC_HEADER_SIZE, 2, 12, 4};
    if (magic != BIGTIFF_MAGIC || file.size() < BIGTIFF_HEADER_SIZE ||
        velmora::read_u16(file, 4, big_endian) != BIGTIFF_OFFSET_SIZE ||
        velmora::read_u16(file, 6, big_endian) != 0)
        return std::nullopt;
    return layout{big_endian, true, BIGTIFF_HEADER_SIZE, 8, 20, 8};
}

struct entry {
    std::uint64_t at; // in the file
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::uint64_t value_at;   // the value: in the entry's field, or where the field points
    std::uint64_t value_size; // UINT64_MAX when it cannot be held
    bool outside;             // the value lies outside the entry

    bool value_fits(std::uint64_t length) const { return fits(length, value_at, value_size); }
};

enum class dir_kind { image, exif, gps, interop };

struct directory {
    std::uint64_t offset;
    std::uint64_t count;
    std::uint64_t link_at; // UINT64_MAX when the link lies outside the file
    dir_kind kind;
    std::string name; // "ifd0", "ifd0.sub1", "ifd0.exif"
    std::vector<entry> entries;

    std::uint64_t end(const layout &l) const { return offset + l.count_size + count * l.entry_size; }
};

std::uint64_t directory_end(const directory &d, const layout &l)
{
    return d.link_at == UINT64_MAX ? d.end(l) : d.link_at + l.field_size;
}

bool is_picture_tag(std::uint16_t tag)
{
    return tag == TAG_STRIP_OFFSETS || tag == TAG_STRIP_BYTE_COUNTS || tag == TAG_TILE_OFFSETS ||
           tag == TAG_TILE_BYTE_COUNTS || tag == TAG_JPEG_INTERCHANGE || tag == TAG_JPEG_INTERCHANGE_LENGTH;
}

// A pointer of a directory's entry, or its link when `entry` is its count.
struct pointer {
    std::size_t from;
    std::uint64_t entry;
    std::size_t to; // BROKEN when it leads nowhere the walk could read
};

constexpr std::size_t BROKEN = SIZE_MAX;

struct tiff_walk {
    layout l;
    std::vector<directory> dirs; // IFD0 first
    std::vector<pointer> pointers;
};

entry decode_entry(byte_span file, std::uint64_t at, const layout &l)
{
    entry e{};
    e.at = at;
    e.tag = velmora::read_u16(file, at, l.big_endian);
    e.type = velmora::read_u16(file, at + 2, l.big_endian);
    e.count = l.big ? read_u64(file, at + 4, l.big_endian) : velmora::read_u32(file, at + 4, l.big_endian);
    const std::uint64_t field_at = at + 4 + (l.big ? 8 : 4);
    const std::uint64_t unit = velmora::tiff_type_size(e.type) != 0 ? velmora::tiff_type_size(e.type)
                               : (e.type == TYPE_IFD)               ? 4
                               : (e.type >= TYPE_LONG8 && e.type <= TYPE_IFD8) ? 8
                                                                               : 0;
    e.value_size = unit != 0 && e.count > UINT64_MAX / unit ? UINT64_MAX : unit * e.count;
    e.outside = e.value_size > l.field_size;
    e.value_at = e.outside ? read_word(file, field_at, l) : field_at;
    return e;
}

// The numbers an entry holds, by its type; nothing when they lie outside the
// file or `budget` has too few left.
std::optional<std::vector<std::uint64_t>> entry_numbers(byte_span file, const entry &e, const layout &l,
                                                        std::uint64_t &budget)
{
    const std::uint64_t unit = e.count == 0 ? 0 : e.value_size / e.count;
    if ((unit != 2 && unit != 4 && unit != 8) || !e.value_fits(file.size()) || e.count > budget)
        return std::nullopt;
    budget -= e.count;
    std::vector<std::uint64_t> numbers;
    numbers.reserve(e.count);
    for (std::uint64_t i = 0; i < e.count; ++i) {
        const std::uint64_t at = e.value_at + i * unit;
        switch (unit) {
        case 2:
            numbers.push_back(velmora::read_u16(file, at, l.big_endian));
            break;
        case 4:
            numbers.push_back(velmora::read_u32(file, at, l.big_endian));
            break;
        case 8:
            numbers.push_back(read_u64(file, at, l.big_endian));
            break;
        default:
            return std::nullopt;
        }
    }
    return numbers;
}

bool is_pointer_type(std::uint16_t type)
{
    return type == TYPE_LONG || type == TYPE_IFD || type == TYPE_LONG8 || type == TYPE_IFD8;
}

// Reads every directory reachable from IFD0: the chain of images, their
// SubIFDs and chains, the Exif, GPS and Interop directories, each once.
std::optional<tiff_walk> walk_tiff(byte_span file)
{
    const auto l = read_layout(file);
    if (!l)
        return std::nullopt;
    tiff_walk walk{*l, {}, {}};
    std::uint64_t entry_budget = file.size() / l->entry_size + SPARE_ENTRIES;
    std::uint64_t number_budget = file.size() + SPARE_ENTRIES;
    std::unordered_map<std::uint64_t, std::size_t> met; // by offset, the directory's place
    std::map<std::uint64_t, std::uint64_t> taken;       // the bytes of each directory, start to end
    bool costly = false;
    // The directory at `offset`, read now or before; BROKEN when it cannot be read.
    const auto reach = [&](std::uint64_t offset, dir_kind kind, std::string name) {
        if (const auto found = met.find(offset); found != met.end())
            return found->second;
        if (walk.dirs.size() >= MAX_DIRECTORIES || offset < l->header_size ||
            !fits(file.size(), offset, l->count_size))
            return BROKEN;
        const std::uint64_t count =
            l->big ? read_u64(file, offset, l->big_endian) : velmora::read_u16(file, offset, l->big_endian);
        if (count > entry_budget || !fits(file.size(), offset + l->count_size, count * l->entry_size))
            return BROKEN;
        directory d{offset, count, 0, kind, std::move(name), {}};
        const std::uint64_t link = d.end(*l);
        d.link_at = fits(file.size(), link, l->field_size) ? link : UINT64_MAX;
        // A directory inside another cannot be told apart from it, nor
        // compacted without breaking it.
        const std::uint64_t end = directory_end(d, *l);
        const auto after = taken.lower_bound(offset);
        if ((after != taken.end() && after->first < end) ||
            (after != taken.begin() && std::prev(after)->second > offset))
            return BROKEN;
        entry_budget -= count;
        met.emplace(offset, walk.dirs.size());
        taken.emplace(offset, end);
        for (std::uint64_t i = 0; i < count; ++i) {
            d.entries.push_back(decode_entry(file, offset + l->count_size + i * l->entry_size, *l));
            // Only numbers that are there to read cost a read.
            const entry &e = d.entries.back();
            const std::uint64_t unit = e.count == 0 ? 0 : e.value_size / e.count;
            if (is_picture_tag(e.tag) && (unit == 2 || unit == 4 || unit == 8) && e.value_fits(file.size())) {
                costly = costly || e.count > number_budget;
                number_budget -= std::min(number_budget, e.count);
            }
        }
        walk.dirs.push_back(std::move(d));
        return walk.dirs.size() - 1;
    };
    if (reach(read_word(file, l->big ? 8 : 4, *l), dir_kind::image, "ifd0") == BROKEN)
        return std::nullopt;

    std::uint64_t chain = 0; // the number of the last directory of IFD0's chain
    for (std::size_t i = 0; i < walk.dirs.size(); ++i) {
        // `walk.dirs` grows as the walk goes: copy what the loop needs.
        const dir_kind kind = walk.dirs[i].kind;
        const std::string name = walk.dirs[i].name;
        const std::vector<entry> entries = walk.dirs[i].entries;
        const auto follow = [&](std::uint64_t at_entry, std::uint64_t offset, dir_kind to,
                                std::string to_name) {
            costly = costly || walk.pointers.size() >= MAX_POINTERS;
            if (!costly)
                walk.pointers.push_back({i, at_entry, reach(offset, to, std::move(to_name))});
        };
        for (std::uint64_t e = 0; e < entries.size(); ++e) {
            const entry &en = entries[e];
            const bool image = kind == dir_kind::image;
            std::optional<dir_kind> to;
            std::string suffix;
            if (image && en.tag == TAG_SUB_IFDS)
                to = dir_kind::image, suffix = ".sub";
            else if (image && en.tag == velmora::TAG_EXIF_POINTER)
                to = dir_kind::exif, suffix = ".exif";
            else if ((image || kind == dir_kind::exif) && en.tag == velmora::TAG_GPS_POINTER)
                to = dir_kind::gps, suffix = ".gps";
            else if (kind == dir_kind::exif && en.tag == TAG_INTEROP_POINTER)
                to = dir_kind::interop, suffix = ".interop";
            if (!to)
                continue;
            const auto offsets = is_pointer_type(en.type) && (en.count == 1 || *to == dir_kind::image)
                                     ? entry_numbers(file, en, *l, number_budget)
                                     : std::nullopt;
            if (!offsets || offsets->empty()) {
                costly = costly || walk.pointers.size() >= MAX_POINTERS;
                if (!costly)
                    walk.pointers.push_back({i, e, BROKEN});
                continue;
            }
            for (std::size_t s = 0; s < offsets->size() && !costly; ++s)
                follow(e, (*offsets)[s], *to,
                       name + suffix + (*to == dir_kind::image ? std::to_string(s) : ""));
        }
        const directory &d = walk.dirs[i];
        if (kind != dir_kind::image || d.link_at == UINT64_MAX)
            continue;
        const std::uint64_t next = read_word(file, d.link_at, *l);
        if (next == 0)
            continue;
        // IFD0's chain is numbered, a SubIFD's chain continues its name.
        const bool main_chain = name.rfind("ifd", 0) == 0 && name.find('.') == std::string::npos;
        follow(d.count, next, dir_kind::image, main_chain ? "ifd" + std::to_string(++chain) : name + ".next");
    }
    if (costly)
        return std::nullopt;
    return walk;
}

const watched_tag *watched(std::uint16_t tag)
{
    const watched_tag *found = watched_in(EXIF_WATCHED_TAGS, tag);
    return found != nullptr ? found : watched_in(TIFF_WATCHED_TAGS, tag);
}

bool is_drawing_tag(std::uint16_t tag)
{
    return std::binary_search(std::begin(DRAWING_TAGS), std::end(DRAWING_TAGS), tag);
}

// A directory pointer of a kind the walk does not read: a maker's own.
bool is_foreign_pointer(const entry &e)
{
    return (e.type == TYPE_IFD || e.type == TYPE_IFD8) && e.tag != TAG_SUB_IFDS &&
           e.tag != velmora::TAG_EXIF_POINTER && e.tag != velmora::TAG_GPS_POINTER &&
           e.tag != TAG_INTEROP_POINTER;
}

std::string entry_text(byte_span file, const entry &e)
{
    if (e.type != TYPE_ASCII || e.value_size > MAX_VALUE_TEXT || !e.value_fits(file.size()))
        return {};
    std::string text;
    for (std::uint64_t i = 0; i < e.value_size && file[e.value_at + i] != 0; ++i)
        text += static_cast<char>(file[e.value_at + i]);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

byte_span value_of(byte_span file, const entry &e)
{
    return e.value_fits(file.size()) ? file.subspan(e.value_at, e.value_size) : byte_span{};
}

enum class block_kind { xmp, iptc, photoshop };

std::optional<block_kind> block_of(std::uint16_t tag)
{
    switch (tag) {
    case TAG_XMP:
        return block_kind::xmp;
    case TAG_IPTC:
        return block_kind::iptc;
    case TAG_PHOTOSHOP:
        return block_kind::photoshop;
    default:
        return std::nullopt;
    }
}

constexpr std::uint8_t RESOURCE_SIGNATURE[] = {'8', 'B', 'I', 'M'};
constexpr std::uint16_t RESOURCE_IPTC = 0x0404;

// The IPTC record as the one resource of a Photoshop block, so that one
// filter reads both.
std::vector<std::uint8_t> iptc_as_photoshop(byte_span iptc)
{
    std::vector<std::uint8_t> out(std::begin(PHOTOSHOP_IDENTIFIER), std::end(PHOTOSHOP_IDENTIFIER));
    out.insert(out.end(), std::begin(RESOURCE_SIGNATURE), std::end(RESOURCE_SIGNATURE));
    const auto size = static_cast<std::uint32_t>(iptc.size());
    const std::uint8_t head[] = {RESOURCE_IPTC >> 8,
                                 RESOURCE_IPTC & 0xFF,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(size >> 24),
                                 static_cast<std::uint8_t>(size >> 16),
                                 static_cast<std::uint8_t>(size >> 8),
                                 static_cast<std::uint8_t>(size)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), iptc.begin(), iptc.end());
    if (iptc.size() % 2 != 0)
        out.push_back(0);
    return out;
}

// The IPTC record back out of the block iptc_as_photoshop made, once filtered.
std::vector<std::uint8_t> iptc_of_photoshop(byte_span block)
{
    constexpr std::uint64_t HEAD = sizeof PHOTOSHOP_IDENTIFIER + sizeof RESOURCE_SIGNATURE + 2 + 2;
    if (!fits(block.size(), HEAD, 4))
        return {};
    const std::uint64_t size = velmora::read_be32(block, HEAD);
    if (!fits(block.size(), HEAD + 4, size))
        return {};
    const byte_span data = block.subspan(HEAD + 4, size);
    return {data.begin(), data.end()};
}

struct block_result {
    bool parsed = false;
    fact_list facts;
    bool changed = false;
    std::vector<std::uint8_t> bytes; // the block without them, when changed
};

// The blocks of a file are read up to a few times its size in all: more
// are there to cost, and are not read.
std::uint64_t block_budget_of(byte_span file)
{
    constexpr std::uint64_t BLOCK_READS_PER_BYTE = 4;
    return BLOCK_READS_PER_BYTE * file.size() + SPARE_ENTRIES;
}

block_result filter_block(block_kind kind, byte_span value, int mode, std::uint64_t &budget)
{
    block_result out;
    if (value.size() > budget)
        return out;
    budget -= value.size();
    if (kind == block_kind::xmp) {
        xmp_result xmp = filter_xmp(value, mode);
        out = {xmp.parsed, std::move(xmp.facts), xmp.changed, {xmp.packet.begin(), xmp.packet.end()}};
        return out;
    }
    std::vector<std::uint8_t> block;
    if (kind == block_kind::iptc) {
        block = iptc_as_photoshop(value);
    } else {
        block.assign(std::begin(PHOTOSHOP_IDENTIFIER), std::end(PHOTOSHOP_IDENTIFIER));
        block.insert(block.end(), value.begin(), value.end());
    }
    photoshop_result found = filter_photoshop(block, mode);
    out.parsed = found.parsed && std::none_of(found.facts.begin(), found.facts.end(), [](const fact &f) {
                     return f.what == fact_kind::unchecked && f.where == "iptc";
                 });
    out.facts = std::move(found.facts);
    out.changed = found.changed;
    if (found.changed) {
        const byte_span rebuilt(found.payload);
        if (kind == block_kind::iptc)
            out.bytes = iptc_of_photoshop(rebuilt);
        else
            out.bytes.assign(rebuilt.begin() + sizeof PHOTOSHOP_IDENTIFIER, rebuilt.end());
    }
    return out;
}

const char *block_name(block_kind kind)
{
    switch (kind) {
    case block_kind::xmp:
        return "xmp";
    case block_kind::iptc:
        return "iptc";
    case block_kind::photoshop:
        return "photoshop";
    }
    return "xmp";
}

// What the copy does with an entry.
enum class fate { keep, drop, filter };

fate fate_of(const directory &d, const entry &e, int mode, const strip_extras &extras)
{
    if (mode == EXIF_STRIP_ALL) {
        // A directory of a maker's own is no picture's, whatever its tag.
        if (d.kind != dir_kind::image || !is_drawing_tag(e.tag) || is_foreign_pointer(e))
            return fate::drop;
        return e.tag == velmora::TAG_ORIENTATION && extras.drop_orientation ? fate::drop : fate::keep;
    }
    if (block_of(e.tag))
        return fate::filter;
    if (is_foreign_pointer(e))
        return mode_removes(mode, fact_kind::vendor) ? fate::drop : fate::keep;
    const watched_tag *w = watched(e.tag);
    return w != nullptr && mode_removes(mode, w->what) ? fate::drop : fate::keep;
}

struct range {
    std::uint64_t start;
    std::uint64_t end;
};

// Sorted, joined ranges.
std::vector<range> joined(std::vector<range> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const range &a, const range &b) { return a.start < b.start; });
    std::vector<range> out;
    for (const range &r : ranges) {
        if (r.start >= r.end)
            continue;
        if (!out.empty() && r.start <= out.back().end)
            out.back().end = std::max(out.back().end, r.end);
        else
            out.push_back(r);
    }
    return out;
}

bool overlaps(const std::vector<range> &sorted, range r)
{
    const auto after = std::upper_bound(sorted.begin(), sorted.end(), r.start,
                                        [](std::uint64_t at, const range &p) { return at < p.end; });
    return after != sorted.end() && after->start < r.end;
}

// Zeroes `r` in `out` but for the parts that `kept` covers.
void zero_outside(std::span<std::uint8_t> out, range r, const std::vector<range> &kept)
{
    auto p = std::upper_bound(kept.begin(), kept.end(), r.start,
                              [](std::uint64_t at, const range &k) { return at < k.end; });
    std::uint64_t at = r.start;
    while (at < r.end) {
        const std::uint64_t stop = p == kept.end() ? r.end : std::min(r.end, p->start);
        if (at < stop)
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(at),
                      out.begin() + static_cast<std::ptrdiff_t>(stop), std::uint8_t{0});
        if (p == kept.end())
            break;
        at = std::max(at, p->end);
        ++p;
    }
}

// The bytes of the pictures a directory names: strips, tiles, a JPEG stream.
void add_picture_data(byte_span file, const directory &d, const layout &l, std::vector<range> &into)
{
    const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
        {TAG_STRIP_OFFSETS, TAG_STRIP_BYTE_COUNTS},
        {TAG_TILE_OFFSETS, TAG_TILE_BYTE_COUNTS},
        {TAG_JPEG_INTERCHANGE, TAG_JPEG_INTERCHANGE_LENGTH}};
    for (const auto &pair : pairs) {
        // Named, not bound: clang 14 lets no lambda capture a structured binding.
        const std::uint16_t offsets_tag = pair.first;
        const std::uint16_t sizes_tag = pair.second;
        const auto offsets_entry = std::find_if(d.entries.begin(), d.entries.end(),
                                                [&](const entry &e) { return e.tag == offsets_tag; });
        const auto sizes_entry = std::find_if(d.entries.begin(), d.entries.end(),
                                              [&](const entry &e) { return e.tag == sizes_tag; });
        if (offsets_entry == d.entries.end() || sizes_entry == d.entries.end())
            continue;
        // The walk has held their counts to the file's size.
        std::uint64_t budget = UINT64_MAX;
        const auto offsets = entry_numbers(file, *offsets_entry, l, budget);
        const auto sizes = entry_numbers(file, *sizes_entry, l, budget);
        if (!offsets || !sizes)
            continue;
        for (std::size_t i = 0; i < std::min(offsets->size(), sizes->size()); ++i) {
            const std::uint64_t start = std::min<std::uint64_t>((*offsets)[i], file.size());
            const std::uint64_t size = std::min<std::uint64_t>((*sizes)[i], file.size() - start);
            into.push_back({start, start + size});
        }
    }
}

// The values of kept entries, to tell whether one shares bytes with another:
// rewriting it would change the other.
class value_index {
  public:
    void add(range r) { ranges_.push_back(r); }
    void seal()
    {
        std::sort(ranges_.begin(), ranges_.end(),
                  [](const range &a, const range &b) { return a.start < b.start; });
        std::uint64_t most = 0;
        for (const range &r : ranges_)
            reach_.push_back(most = std::max(most, r.end));
    }
    // Whether a value other than `r` itself, which was added, meets `r`.
    bool shared(range r) const
    {
        const auto by_start = [](const range &a, std::uint64_t at) { return a.start < at; };
        const auto first = std::lower_bound(ranges_.begin(), ranges_.end(), r.start, by_start);
        const auto past = std::lower_bound(ranges_.begin(), ranges_.end(), r.end, by_start);
        const auto before = static_cast<std::size_t>(first - ranges_.begin());
        return (before > 0 && reach_[before - 1] > r.start) || past - first > 1;
    }

  private:
    std::vector<range> ranges_;
    std::vector<std::uint64_t> reach_; // the furthest end of the ranges up to each
};

struct rewrite {
    const entry *e;
    std::vector<std::uint8_t> bytes;
};

// Takes the dropped entries out of the directory in `out`: the others move
// up in their order, the count and the link follow them, the rest is zero.
void compact(std::span<std::uint8_t> out, const directory &d, const std::vector<bool> &dropped,
             const layout &l)
{
    const std::uint64_t first = d.offset + l.count_size;
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < d.count; ++i) {
        if (dropped[i])
            continue;
        if (kept != i)
            std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(first + i * l.entry_size), l.entry_size,
                        out.begin() + static_cast<std::ptrdiff_t>(first + kept * l.entry_size));
        ++kept;
    }
    if (kept == d.count)
        return;
    const std::uint64_t new_end = first + kept * l.entry_size;
    std::uint64_t link = 0;
    if (d.link_at != UINT64_MAX)
        link = read_word(out, d.link_at, l);
    const std::uint64_t old_end = directory_end(d, l);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(new_end),
              out.begin() + static_cast<std::ptrdiff_t>(old_end), std::uint8_t{0});
    if (d.link_at != UINT64_MAX)
        write_word(out, new_end, link, l, l.field_size);
    write_word(out, d.offset, kept, l, l.count_size);
}

// Sets an entry's count in `out`.
void write_count(std::span<std::uint8_t> out, const entry &e, std::uint64_t count, const layout &l)
{
    write_word(out, e.at + 4, count, l, l.big ? 8 : 4);
}

std::string where_of(const directory &d, std::string_view what)
{
    return "tiff." + d.name + "." + std::string(what);
}

// The places in an entry's maker note. A classic file is laid out as a
// JPEG's EXIF block, so its notes are read alike; a BigTIFF's are not.
std::vector<exif_fact> note_places(byte_span file, const tiff_walk &walk, const directory &d, const entry &e)
{
    if (walk.l.big || e.tag != TAG_MAKER_NOTE || !e.outside || !e.value_fits(file.size()))
        return {};
    std::string make;
    for (const entry &m : walk.dirs.front().entries) {
        if (m.tag == velmora::TAG_MAKE)
            make = entry_text(file, m);
    }
    return find_maker_note_facts(file, walk.l.big_endian, e.value_at, e.value_size, make,
                                 where_of(d, "maker_note") + ".");
}

} // namespace

bool tiff_recognise(byte_span head)
{
    const std::uint8_t forms[][4] = {
        {'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
    return std::any_of(std::begin(forms), std::end(forms), [&](const std::uint8_t *f) {
        return head.size() >= 4 && std::equal(f, f + 4, head.begin());
    });
}

std::optional<fact_list> tiff_check(byte_span file)
{
    const auto walk = walk_tiff(file);
    if (!walk)
        return std::nullopt;
    fact_list facts;
    std::uint64_t block_budget = block_budget_of(file);
    for (std::size_t i = 0; i < walk->dirs.size(); ++i) {
        const directory &d = walk->dirs[i];
        for (const entry &e : d.entries) {
            if (const auto kind = block_of(e.tag)) {
                const byte_span value = value_of(file, e);
                const block_result found = filter_block(*kind, value, CHECK_ONLY, block_budget);
                if (!found.parsed)
                    facts.push_back({where_of(d, block_name(*kind)), fact_kind::unchecked, e.at});
                for (const fact &f : found.facts)
                    facts.push_back({where_of(d, f.where), f.what, e.value_at, f.value});
            } else if (is_foreign_pointer(e)) {
                facts.push_back({where_of(d, "tag" + std::to_string(e.tag)), fact_kind::vendor, e.at});
            } else if (const watched_tag *w = watched(e.tag)) {
                facts.push_back({where_of(d, w->name), w->what, e.at, entry_text(file, e)});
                for (exif_fact &f : note_places(file, *walk, d, e))
                    facts.push_back(std::move(f.found));
            }
        }
    }
    for (const pointer &p : walk->pointers) {
        if (p.to != BROKEN)
            continue;
        const directory &d = walk->dirs[p.from];
        const bool link = p.entry == d.count;
        facts.push_back({where_of(d, link ? "next" : "tag" + std::to_string(d.entries[p.entry].tag)),
                         fact_kind::unchecked, link ? d.link_at : d.entries[p.entry].at});
    }
    return facts;
}

format_copy tiff_scrub(byte_span file, int mode, const strip_extras &extras)
{
    format_copy copy;
    const auto walk = walk_tiff(file);
    if (!walk)
        return copy;
    const layout &l = walk->l;
    const std::vector<directory> &dirs = walk->dirs;

    // Each entry's fate; a pointer that leads nowhere goes in every mode.
    std::vector<std::vector<fate>> fates(dirs.size());
    std::vector<bool> cut_link(dirs.size(), false);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        for (const entry &e : dirs[i].entries)
            fates[i].push_back(fate_of(dirs[i], e, mode, extras));
    }
    for (const pointer &p : walk->pointers) {
        if (p.to != BROKEN)
            continue;
        if (p.entry == dirs[p.from].count)
            cut_link[p.from] = true;
        else
            fates[p.from][p.entry] = fate::drop;
    }

    // The directories the copy still reaches: IFD0, and those that a kept
    // pointer or link leads to.
    std::vector<std::vector<std::size_t>> leaving(dirs.size());
    for (std::size_t p = 0; p < walk->pointers.size(); ++p)
        leaving[walk->pointers[p].from].push_back(p);
    std::vector<bool> reached(dirs.size(), false);
    std::vector<std::size_t> queue{0};
    reached[0] = true;
    while (!queue.empty()) {
        const std::size_t from = queue.back();
        queue.pop_back();
        for (const std::size_t p : leaving[from]) {
            const pointer &to = walk->pointers[p];
            const bool kept =
                to.entry == dirs[from].count ? !cut_link[from] : fates[from][to.entry] != fate::drop;
            if (to.to != BROKEN && kept && !reached[to.to]) {
                reached[to.to] = true;
                queue.push_back(to.to);
            }
        }
    }

    // What stays whatever the blocks become: the header, every reached
    // directory and the pictures it names.
    std::vector<range> kept{{0, l.header_size}};
    std::vector<range> kept_dirs;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!reached[i])
            continue;
        const directory &d = dirs[i];
        kept_dirs.push_back({d.offset, directory_end(d, l)});
        add_picture_data(file, d, l, kept);
    }
    kept.insert(kept.end(), kept_dirs.begin(), kept_dirs.end());
    const std::vector<range> structure = joined(kept);

    // The blocks to filter, rewritten where they fit and touch nothing else.
    value_index values;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        for (std::size_t e = 0; reached[i] && e < dirs[i].entries.size(); ++e) {
            const entry &en = dirs[i].entries[e];
            if (fates[i][e] != fate::drop && en.outside && en.value_fits(file.size()))
                values.add({en.value_at, en.value_at + en.value_size});
        }
    }
    values.seal();
    std::uint64_t block_budget = block_budget_of(file);
    std::vector<rewrite> rewrites;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!reached[i])
            continue;
        for (std::size_t e = 0; e < dirs[i].entries.size(); ++e) {
            if (fates[i][e] != fate::filter)
                continue;
            const entry &en = dirs[i].entries[e];
            const auto kind = *block_of(en.tag);
            const block_result found = filter_block(kind, value_of(file, en), mode, block_budget);
            fates[i][e] = fate::keep;
            if (!found.parsed) {
                copy.notes.push_back(std::string(block_name(kind)) +
                                     " block could not be parsed: removed whole");
                fates[i][e] = fate::drop;
                continue;
            }
            if (!found.changed)
                continue;
            const std::uint64_t unit = en.count == 0 ? 1 : en.value_size / en.count;
            std::vector<std::uint8_t> bytes = found.bytes;
            while (bytes.size() % unit != 0)
                bytes.push_back(kind == block_kind::xmp ? ' ' : 0);
            if (!en.outside || bytes.size() <= l.field_size || bytes.size() > en.value_size ||
                overlaps(structure, {en.value_at, en.value_at + en.value_size}) ||
                values.shared({en.value_at, en.value_at + en.value_size})) {
                copy.notes.push_back(std::string(block_name(kind)) +
                                     " block does not fit once filtered: removed");
                fates[i][e] = fate::drop;
                continue;
            }
            rewrites.push_back({&en, std::move(bytes)});
        }
    }
    // A kept maker note loses the places the mode removes, zeroed where they
    // lie; a note whose places lie where the copy keeps other bytes goes.
    std::vector<exif_fact> note_blanks;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        for (std::size_t e = 0; reached[i] && e < dirs[i].entries.size(); ++e) {
            const entry &en = dirs[i].entries[e];
            if (fates[i][e] != fate::keep)
                continue;
            for (exif_fact &f : note_places(file, *walk, dirs[i], en)) {
                if (!mode_removes(mode, f.found.what))
                    continue;
                const bool inside = std::all_of(f.blanks.begin(), f.blanks.end(), [&](const byte_range &r) {
                    return r.offset >= en.value_at && r.size <= en.value_size &&
                           r.offset - en.value_at <= en.value_size - r.size;
                });
                if (!inside || overlaps(structure, {en.value_at, en.value_at + en.value_size})) {
                    fates[i][e] = fate::drop;
                    break;
                }
                note_blanks.push_back(std::move(f));
            }
        }
    }
    const std::vector<range> kept_joined = [&] {
        std::vector<range> all = kept;
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            if (!reached[i])
                continue;
            for (std::size_t e = 0; e < dirs[i].entries.size(); ++e) {
                const entry &en = dirs[i].entries[e];
                if (fates[i][e] != fate::drop && en.outside && en.value_fits(file.size()))
                    all.push_back({en.value_at, en.value_at + en.value_size});
            }
        }
        return joined(std::move(all));
    }();

    // Everything else the walk met goes: dropped values, directories no
    // longer reached, and what their entries point to.
    copy.bytes.assign(file.begin(), file.end());
    const std::span<std::uint8_t> out(copy.bytes);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const directory &d = dirs[i];
        if (!reached[i])
            zero_outside(out, {d.offset, directory_end(d, l)}, kept_joined);
        for (std::size_t e = 0; e < d.entries.size(); ++e) {
            const entry &en = d.entries[e];
            if ((!reached[i] || fates[i][e] == fate::drop) && en.outside && en.value_fits(file.size()))
                zero_outside(out, {en.value_at, en.value_at + en.value_size}, kept_joined);
        }
    }
    // Every place is zero before a note's directory closes up over them.
    for (const exif_fact &f : note_blanks) {
        for (const byte_range &r : f.blanks)
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(r.offset), r.size, std::uint8_t{0});
    }
    for (const exif_fact &f : note_blanks) {
        if (f.closes)
            close_up_note_directory(out, *f.closes);
    }
    // A note whose directories overlap may bring a place back as one closes
    // up: then nothing of it stays.
    for (std::size_t i = 0; i < dirs.size() && !note_blanks.empty(); ++i) {
        for (std::size_t e = 0; reached[i] && e < dirs[i].entries.size(); ++e) {
            const entry &en = dirs[i].entries[e];
            if (fates[i][e] != fate::keep)
                continue;
            const auto left = note_places(copy.bytes, *walk, dirs[i], en);
            if (std::none_of(left.begin(), left.end(),
                             [&](const exif_fact &f) { return mode_removes(mode, f.found.what); }))
                continue;
            fates[i][e] = fate::drop;
            if (!overlaps(structure, {en.value_at, en.value_at + en.value_size}))
                std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(en.value_at), en.value_size,
                            std::uint8_t{0});
        }
    }
    for (const rewrite &r : rewrites) {
        // The old value past the new one is zero; the count says where it ends.
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(r.e->value_at),
                  out.begin() + static_cast<std::ptrdiff_t>(r.e->value_at + r.e->value_size),
                  std::uint8_t{0});
        std::copy(r.bytes.begin(), r.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(r.e->value_at));
        write_count(out, *r.e, r.bytes.size() / (r.e->value_size / r.e->count), l);
    }
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!reached[i])
            continue;
        if (cut_link[i])
            write_word(out, dirs[i].link_at, 0, l, l.field_size);
        std::vector<bool> dropped;
        for (const fate f : fates[i])
            dropped.push_back(f == fate::drop);
        compact(out, dirs[i], dropped, l);
    }
    copy.readable = true;
    return copy;
}

namespace {

// Offsets of the classic form are 32 bits: a value it cannot hold is given
// this one, past any block, as a classic file's reader would find it.
constexpr std::uint32_t NOWHERE = UINT32_MAX;
constexpr std::uint64_t CLASSIC_MAX_ENTRIES = UINT16_MAX;
constexpr std::uint64_t CLASSIC_FIELD_SIZE = 4;

// IFD0 of a BigTIFF walk and the Exif and GPS directories its pointers name,
// in the classic form, for the library's report and GPS test: each entry
// with its tag, type and count, its value copied (out-of-line values up to
// the file's size in all), and IFD0's pointers leading to their directories'
// copies. What else the file holds is no part of the report.
std::vector<std::uint8_t> classic_block(byte_span file, const tiff_walk &walk)
{
    const layout &l = walk.l;
    const directory &ifd0 = walk.dirs.front();
    // IFD0's entries that lead to a directory: their pointer's target.
    std::unordered_map<std::uint64_t, std::size_t> target_of;
    std::vector<std::size_t> order{0}; // the directories to copy, IFD0 first
    std::vector<bool> ordered(walk.dirs.size(), false);
    ordered[0] = true;
    for (const pointer &p : walk.pointers) {
        if (p.from != 0 || p.entry >= ifd0.count)
            continue;
        const std::uint16_t tag = ifd0.entries[p.entry].tag;
        if (tag != velmora::TAG_EXIF_POINTER && tag != velmora::TAG_GPS_POINTER)
            continue;
        target_of.emplace(p.entry, p.to);
        if (p.to != BROKEN && !ordered[p.to]) {
            ordered[p.to] = true;
            order.push_back(p.to);
        }
    }
    const auto kept = [&](const directory &d) {
        return std::min<std::uint64_t>(d.count, CLASSIC_MAX_ENTRIES);
    };
    std::unordered_map<std::size_t, std::uint64_t> placed; // by directory, its offset in the block
    std::uint64_t end = velmora::TIFF_HEADER_SIZE;
    for (const std::size_t d : order) {
        placed.emplace(d, end);
        end +=
            velmora::IFD_COUNT_SIZE + velmora::IFD_ENTRY_SIZE * kept(walk.dirs[d]) + velmora::IFD_LINK_SIZE;
    }
    std::vector<std::uint8_t> out(end, 0);
    const bool be = l.big_endian;
    out[0] = out[1] = be ? 'M' : 'I';
    velmora::write_u16(out, 2, velmora::TIFF_MAGIC, be);
    velmora::write_u32(out, 4, static_cast<std::uint32_t>(velmora::TIFF_HEADER_SIZE), be);
    std::uint64_t budget = file.size();
    // The value's place in the block after copying it there, or NOWHERE.
    const auto copy_value = [&](std::uint64_t at, std::uint64_t size) -> std::uint32_t {
        if (!fits(file.size(), at, size) || size > budget || out.size() + size > NOWHERE)
            return NOWHERE;
        budget -= size;
        const std::uint64_t to = out.size();
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(at + size));
        if (out.size() % 2 != 0)
            out.push_back(0);
        return static_cast<std::uint32_t>(to);
    };
    for (const std::size_t d : order) {
        const directory &dir = walk.dirs[d];
        const std::uint64_t at = placed.at(d);
        velmora::write_u16(out, at, static_cast<std::uint16_t>(kept(dir)), be);
        for (std::uint64_t i = 0; i < kept(dir); ++i) {
            const entry &e = dir.entries[i];
            const std::uint64_t to = at + velmora::IFD_COUNT_SIZE + velmora::IFD_ENTRY_SIZE * i;
            velmora::write_u16(out, to, e.tag, be);
            velmora::write_u16(out, to + 2, e.type, be);
            const auto pointed = d == 0 ? target_of.find(i) : target_of.end();
            if (pointed != target_of.end()) {
                velmora::write_u16(out, to + 2, TYPE_LONG, be);
                velmora::write_u32(out, to + 4, 1, be);
                velmora::write_u32(out, to + 8,
                                   pointed->second == BROKEN
                                       ? NOWHERE
                                       : static_cast<std::uint32_t>(placed.at(pointed->second)),
                                   be);
                continue;
            }
            velmora::write_u32(out, to + 4,
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(e.count, UINT32_MAX)), be);
            if (e.value_size <= CLASSIC_FIELD_SIZE) {
                // Left in the field, as in the classic form.
                std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(e.value_at), CLASSIC_FIELD_SIZE,
                            out.begin() + static_cast<std::ptrdiff_t>(to + 8));
                continue;
            }
            velmora::write_u32(out, to + 8, copy_value(e.value_at, e.value_size), be);
        }
    }
    return out;
}

} // namespace

std::optional<exif_block> tiff_exif(byte_span file)
{
    const auto l = read_layout(file);
    if (!l)
        return std::nullopt;
    if (!l->big)
        return exif_block{file, {}};
    // The library's readers know the classic form only. A BigTIFF file that
    // cannot be walked is handed over as it is, a block they refuse.
    const auto walk = walk_tiff(file);
    if (!walk)
        return exif_block{file, {}};
    return exif_block{{}, classic_block(file, *walk)};
}

} // namespace privacy
