#include "extract.h"

#include "tiff_walk.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace velmora {

namespace {

constexpr char GPS_REF_SOUTH = 'S';
constexpr char GPS_REF_WEST = 'W';
constexpr std::uint8_t GPS_ALT_REF_BELOW_SEA_LEVEL = 1;
constexpr std::uint32_t GPS_COORDINATE_COUNT = 3; // degrees, minutes, seconds
constexpr std::uint64_t GPS_COORDINATE_SIZE = GPS_COORDINATE_COUNT * TIFF_RATIONAL_SIZE;
constexpr std::uint64_t NOT_FOUND = UINT64_MAX;

// What one GPS walk decoded itself, so that a later walk signs only its own
// values and never flips back one that an earlier walk supplied.
struct gps_decoded {
    bool lat = false;
    bool lon = false;
    bool alt = false;
};

// The entries that set a field when a sub-directory walk meets them. Within
// one walk only the last of each kind counts: a later one overwrites what an
// earlier one left, and no field of one kind is read by another.
enum entry_kind : std::uint8_t {
    KIND_WIDTH,
    KIND_HEIGHT,
    KIND_LAT_REF,
    KIND_LAT,
    KIND_LON_REF,
    KIND_LON,
    KIND_ALT_REF,
    KIND_ALT,
    KIND_COUNT,
    KIND_NONE = KIND_COUNT,
};
constexpr std::size_t EXIF_KIND_COUNT = KIND_LAT_REF;
constexpr std::size_t GPS_KIND_COUNT = KIND_COUNT - KIND_LAT_REF;

// A GPS coordinate: three RATIONALs that lie wholly within the block.
bool is_gps_coordinate(byte_span tiff, const ifd_entry_fields &f)
{
    return f.type == TIFF_TYPE_RATIONAL && f.count == GPS_COORDINATE_COUNT &&
           fits(tiff.size(), f.value, GPS_COORDINATE_SIZE);
}

bool is_gps_altitude(byte_span tiff, const ifd_entry_fields &f)
{
    return f.type == TIFF_TYPE_RATIONAL && f.count == 1 && fits(tiff.size(), f.value, TIFF_RATIONAL_SIZE);
}

// A coordinate or altitude that cannot be decoded is passed over, so it is
// of no kind.
entry_kind kind_of(byte_span tiff, ifd_entry_bytes entry, bool big_endian)
{
    const std::uint16_t tag = ifd_entry_tag(entry, big_endian);
    if (tag > TAG_GPS_ALTITUDE && tag != TAG_PIXEL_X_DIMENSION && tag != TAG_PIXEL_Y_DIMENSION)
        return KIND_NONE;
    const ifd_entry_fields f = decode_ifd_entry(entry, big_endian);
    switch (f.tag) {
    case TAG_PIXEL_X_DIMENSION:
        return KIND_WIDTH;
    case TAG_PIXEL_Y_DIMENSION:
        return KIND_HEIGHT;
    case TAG_GPS_LATITUDE_REF:
        return KIND_LAT_REF;
    case TAG_GPS_LATITUDE:
        return is_gps_coordinate(tiff, f) ? KIND_LAT : KIND_NONE;
    case TAG_GPS_LONGITUDE_REF:
        return KIND_LON_REF;
    case TAG_GPS_LONGITUDE:
        return is_gps_coordinate(tiff, f) ? KIND_LON : KIND_NONE;
    case TAG_GPS_ALTITUDE_REF:
        return KIND_ALT_REF;
    case TAG_GPS_ALTITUDE:
        return is_gps_altitude(tiff, f) ? KIND_ALT : KIND_NONE;
    default:
        return KIND_NONE;
    }
}

// One sub-directory walk, as the last entry of each kind among its entries.
// Directories whose first entries lie a multiple of 12 bytes apart share
// their entries on one lattice, so what a walk finds depends only on where
// its first and last entries lie.
struct sub_walk {
    std::uint32_t offset = 0; // of the directory
    std::uint16_t count = 0;
    bool walked = false;                 // the directory lies within the block
    bool gps = false;                    // a GPS walk, else an Exif walk
    std::uint16_t found[GPS_KIND_COUNT]; // by kind from the walk's first: index of the entry, or NO_ENTRY

    entry_kind first_kind() const { return gps ? KIND_LAT_REF : KIND_WIDTH; }
    std::size_t kind_count() const { return gps ? GPS_KIND_COUNT : EXIF_KIND_COUNT; }
    std::uint64_t first() const { return std::uint64_t{offset} + IFD_COUNT_SIZE; }
    std::uint64_t end() const { return first() + IFD_ENTRY_SIZE * count; }
};

constexpr std::uint16_t NO_ENTRY = UINT16_MAX; // a directory holds at most 65,535 entries

constexpr std::size_t LATTICE_COUNT = IFD_ENTRY_SIZE;

// `order` holds indices into `walks` by the end of each walk's entries: a
// stable sort by bytes from the lowest, linear in the number of walks.
void order_by_end(std::span<const sub_walk> walks, std::span<std::uint32_t> order,
                  std::span<std::uint32_t> scratch)
{
    constexpr unsigned DIGIT_BITS = 8;
    constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
    std::uint64_t highest = 0;
    bool sorted = true;
    for (std::uint32_t i = 0; i < walks.size(); ++i) {
        order[i] = i;
        sorted = sorted && walks[i].end() >= highest;
        highest = std::max(highest, walks[i].end());
    }
    for (unsigned shift = 0; !sorted && shift < 64 && (highest >> shift) != 0; shift += DIGIT_BITS) {
        std::size_t start[BUCKETS + 1] = {};
        for (const std::uint32_t i : order)
            ++start[((walks[i].end() >> shift) & (BUCKETS - 1)) + 1];
        for (std::size_t b = 1; b <= BUCKETS; ++b)
            start[b] += start[b - 1];
        for (const std::uint32_t i : order)
            scratch[start[(walks[i].end() >> shift) & (BUCKETS - 1)]++] = i;
        std::copy(scratch.begin(), scratch.end(), order.begin());
    }
}

// Fills in every walk's `found` with one pass along each lattice, from the
// first entry any of its walks starts at to the last that any reaches: the
// walks are answered in the order of their ends, each from the last entry of
// every kind passed so far.
void find_last_entries(byte_span tiff, bool big_endian, std::span<sub_walk> walks,
                       std::span<std::uint32_t> order, std::span<std::uint32_t> scratch)
{
    std::uint64_t next[LATTICE_COUNT];
    std::uint64_t seen[LATTICE_COUNT][KIND_COUNT];
    std::fill(std::begin(next), std::end(next), NOT_FOUND);
    for (auto &lattice : seen)
        std::fill(std::begin(lattice), std::end(lattice), NOT_FOUND);
    for (const auto &w : walks)
        if (w.walked)
            next[w.first() % LATTICE_COUNT] = std::min(next[w.first() % LATTICE_COUNT], w.first());
    order_by_end(walks, order, scratch);
    for (const std::uint32_t i : order) {
        sub_walk &w = walks[i];
        if (!w.walked)
            continue;
        const std::uint64_t first = w.first();
        const std::uint64_t end = w.end();
        const std::size_t lattice = first % LATTICE_COUNT;
        for (std::uint64_t at = next[lattice]; at < end; at += IFD_ENTRY_SIZE) {
            const entry_kind kind = kind_of(tiff, tiff.subspan(at).first<IFD_ENTRY_SIZE>(), big_endian);
            if (kind != KIND_NONE)
                seen[lattice][kind] = at;
        }
        next[lattice] = std::max(next[lattice], end);
        for (std::size_t k = 0; k < w.kind_count(); ++k) {
            const std::uint64_t at = seen[lattice][w.first_kind() + k];
            w.found[k] = at != NOT_FOUND && at >= first
                             ? static_cast<std::uint16_t>((at - first) / IFD_ENTRY_SIZE)
                             : NO_ENTRY;
        }
    }
}

void plan_sub_walk(const tiff_block &b, const tiff_pointer &p, sub_walk &w)
{
    w.gps = p.kind == tiff_pointer_kind::gps;
    std::fill(std::begin(w.found), std::end(w.found), NO_ENTRY);
    const auto dir = pointed_directory(b, p);
    w.walked = dir.has_value();
    w.offset = p.offset;
    w.count = dir ? dir->count : 0;
}

// The offset of the last entry of `kind` that the walk meets, or NOT_FOUND.
std::uint64_t found_at(const sub_walk &w, entry_kind kind)
{
    const std::uint16_t index = w.found[kind - w.first_kind()];
    return index == NO_ENTRY ? NOT_FOUND : w.first() + IFD_ENTRY_SIZE * index;
}

ifd_entry_bytes entry_at(byte_span tiff, std::uint64_t offset)
{
    return tiff.subspan(offset).first<IFD_ENTRY_SIZE>();
}

std::uint32_t entry_value_at(byte_span tiff, std::uint64_t offset, bool big_endian)
{
    const ifd_entry_bytes entry = entry_at(tiff, offset);
    return ifd_entry_value(entry, big_endian, decode_ifd_entry(entry, big_endian).type);
}

void apply_exif_walk(byte_span tiff, const sub_walk &w, bool big_endian, exif_info &info)
{
    if (const std::uint64_t at = found_at(w, KIND_WIDTH); at != NOT_FOUND) {
        info.width = entry_value_at(tiff, at, big_endian);
        info.has_width = 1;
    }
    if (const std::uint64_t at = found_at(w, KIND_HEIGHT); at != NOT_FOUND) {
        info.height = entry_value_at(tiff, at, big_endian);
        info.has_height = 1;
    }
}

void apply_gps_signs(const gps_decoded &decoded, bool first_walk, exif_info &info)
{
    if ((first_walk || decoded.lat) && info.gps_lat_ref == GPS_REF_SOUTH)
        info.gps_lat = -info.gps_lat;
    if ((first_walk || decoded.lon) && info.gps_lon_ref == GPS_REF_WEST)
        info.gps_lon = -info.gps_lon;
    if ((first_walk || decoded.alt) && info.gps_alt_ref == GPS_ALT_REF_BELOW_SEA_LEVEL)
        info.gps_alt = -info.gps_alt;
}

// The value of the last GPS entry decoded, kept: walks of one directory
// decode the same entries again and again.
struct decoded_value {
    std::uint64_t at = NOT_FOUND;
    double value = 0.0;
};

struct gps_values {
    decoded_value lat;
    decoded_value lon;
    decoded_value alt;
};

double coordinate_at(byte_span tiff, std::uint64_t at, bool big_endian, decoded_value &kept)
{
    if (kept.at != at) {
        const std::uint32_t value = decode_ifd_entry(entry_at(tiff, at), big_endian).value;
        kept = {at, gps_to_decimal(tiff.subspan(value).first<GPS_COORDINATE_SIZE>(), big_endian)};
    }
    return kept.value;
}

double altitude_at(byte_span tiff, std::uint64_t at, bool big_endian, decoded_value &kept)
{
    if (kept.at != at)
        kept = {at, rational_value(tiff, decode_ifd_entry(entry_at(tiff, at), big_endian).value, big_endian)};
    return kept.value;
}

void apply_gps_walk(byte_span tiff, const sub_walk &w, bool big_endian, gps_values &kept, exif_info &info)
{
    const auto reference_byte = [&](entry_kind kind, auto &field) {
        if (const std::uint64_t at = found_at(w, kind); at != NOT_FOUND)
            field =
                static_cast<std::remove_reference_t<decltype(field)>>(ifd_entry_field(entry_at(tiff, at))[0]);
    };
    reference_byte(KIND_LAT_REF, info.gps_lat_ref);
    reference_byte(KIND_LON_REF, info.gps_lon_ref);
    reference_byte(KIND_ALT_REF, info.gps_alt_ref);
    gps_decoded decoded;
    if (const std::uint64_t at = found_at(w, KIND_LAT); at != NOT_FOUND) {
        info.gps_lat = coordinate_at(tiff, at, big_endian, kept.lat);
        decoded.lat = true;
    }
    if (const std::uint64_t at = found_at(w, KIND_LON); at != NOT_FOUND) {
        info.gps_lon = coordinate_at(tiff, at, big_endian, kept.lon);
        decoded.lon = true;
    }
    if (const std::uint64_t at = found_at(w, KIND_ALT); at != NOT_FOUND) {
        info.gps_alt = altitude_at(tiff, at, big_endian, kept.alt);
        info.has_gps_alt = 1;
        decoded.alt = true;
    }
    // The first walk signs whatever the record holds, undecoded zeros
    // included; a later one only what it decoded.
    apply_gps_signs(decoded, info.has_gps == 0, info);
    info.has_gps = 1;
}

bool is_pointer(std::uint16_t tag)
{
    return tag == TAG_EXIF_POINTER || tag == TAG_GPS_POINTER;
}

// Room for the pointers of an ordinary IFD0 without the heap, and for any
// IFD0 in rounds when the heap has no room for all of them at once.
constexpr std::size_t POINTERS_PER_ROUND = 16;

// Where a round of pointers is worked out: each pointer's walk, the distinct
// walks, and room to order them.
struct round_space {
    std::span<std::uint32_t> walk_of;
    std::span<sub_walk> walks;
    std::span<std::uint32_t> order;
};

// Plans the walks of the pointers from entry `next` on, as many as fit;
// returns the entry after the last pointer planned. Pointers that repeat a
// recent one share its walk.
std::uint64_t plan_round(const tiff_block b, std::uint64_t next, const round_space &space,
                         std::size_t &pointers, std::size_t &distinct)
{
    recent_pointers recent;
    pointers = 0;
    distinct = 0;
    if (space.walk_of.empty())
        return b.ifd0.count;
    return for_each_pointer(b, next, tiff_pointers::any, [&](const tiff_pointer &p) {
        const auto walk = static_cast<std::uint32_t>(distinct);
        const auto repeat = recent.repeat_of(p, walk);
        if (!repeat)
            plan_sub_walk(b, p, space.walks[distinct++]);
        space.walk_of[pointers++] = repeat ? *repeat : walk;
        return pointers < space.walk_of.size();
    });
}

// The pointer entries of IFD0, each walked in its turn. No walk reads the
// record, so what each finds is worked out for a round of pointers together
// and then applied in their order.
void walk_sub_directories(const tiff_block b, std::size_t pointers, exif_info &info)
{
    std::uint32_t local_walk_of[POINTERS_PER_ROUND];
    sub_walk local_walks[POINTERS_PER_ROUND];
    std::uint32_t local_order[2 * POINTERS_PER_ROUND];
    round_space space{local_walk_of, local_walks, local_order};
    std::unique_ptr<std::uint32_t[]> heap_walk_of;
    std::unique_ptr<sub_walk[]> heap_walks;
    std::unique_ptr<std::uint32_t[]> heap_order;
    if (pointers > POINTERS_PER_ROUND) {
        heap_walk_of.reset(new (std::nothrow) std::uint32_t[pointers]);
        heap_walks.reset(new (std::nothrow) sub_walk[pointers]);
        heap_order.reset(new (std::nothrow) std::uint32_t[2 * pointers]);
        if (heap_walk_of && heap_walks && heap_order)
            space = {{heap_walk_of.get(), pointers},
                     {heap_walks.get(), pointers},
                     {heap_order.get(), 2 * pointers}};
    }
    const byte_span tiff = b.tiff;
    const bool big_endian = b.big_endian;
    gps_values kept;
    std::uint64_t next = 0;
    while (next < b.ifd0.count) {
        std::size_t planned = 0;
        std::size_t distinct = 0;
        next = plan_round(b, next, space, planned, distinct);
        find_last_entries(tiff, big_endian, space.walks.first(distinct), space.order.first(distinct),
                          space.order.subspan(distinct, distinct));
        for (const std::uint32_t walk : space.walk_of.first(planned)) {
            const sub_walk &w = space.walks[walk];
            if (!w.walked)
                continue;
            if (w.gps)
                apply_gps_walk(tiff, w, big_endian, kept, info);
            else
                apply_exif_walk(tiff, w, big_endian, info);
        }
    }
}

struct text_field {
    std::uint16_t tag;
    std::span<char> dest;
    int &flag;
};

// Only the last entry of each text tag is read: reading one first empties
// the text, so nothing an earlier one left shows.
void walk_ifd0(const tiff_block &b, exif_info &info)
{
    const byte_span tiff = b.tiff;
    const ifd &dir = b.ifd0;
    const bool big_endian = b.big_endian;
    const text_field texts[] = {
        {TAG_MAKE, info.make, info.has_make},
        {TAG_MODEL, info.model, info.has_model},
        {TAG_SOFTWARE, info.software, info.has_software},
        {TAG_DATETIME, info.datetime, info.has_datetime},
    };
    std::uint64_t last_text[std::size(texts)];
    std::fill(std::begin(last_text), std::end(last_text), NOT_FOUND);
    std::size_t pointers = 0;
    for (std::uint64_t i = 0; i < dir.count; ++i) {
        const ifd_entry_bytes entry = ifd_entry(tiff, dir, i);
        const std::uint16_t tag = ifd_entry_tag(entry, big_endian);
        pointers += is_pointer(tag) ? 1 : 0;
        if (tag == TAG_ORIENTATION) {
            info.orientation = ifd_entry_value(entry, big_endian, decode_ifd_entry(entry, big_endian).type);
            info.has_orientation = 1;
        }
        for (std::size_t t = 0; t < std::size(texts); ++t)
            if (tag == texts[t].tag)
                last_text[t] = i;
    }
    for (std::size_t t = 0; t < std::size(texts); ++t) {
        if (last_text[t] == NOT_FOUND)
            continue;
        const ifd_entry_bytes entry = ifd_entry(tiff, dir, last_text[t]);
        const ifd_entry_fields f = decode_ifd_entry(entry, big_endian);
        read_ifd_string(tiff, f.count, f.value, ifd_entry_field(entry), texts[t].dest);
        texts[t].flag = 1;
    }
    if (pointers > 0)
        walk_sub_directories(b, pointers, info);
}

} // namespace

exif_outcome read_exif_info(byte_span tiff, exif_info &info)
{
    info = exif_info{};
    const opened_tiff opened = open_tiff(tiff, byte_order_rule::strict);
    switch (opened.outcome) {
    case tiff_opening::bad_header:
    case tiff_opening::ifd0_outside:
        return exif_outcome::invalid;
    case tiff_opening::ifd0_unreadable:
        return exif_outcome::empty;
    case tiff_opening::opened:
        break;
    }
    if (opened.block.ifd0.count == 0)
        return exif_outcome::empty;
    walk_ifd0(opened.block, info);
    return exif_outcome::filled;
}

} // namespace velmora
