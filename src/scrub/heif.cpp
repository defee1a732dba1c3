/*
 * Finds and removes metadata in HEIF and AVIF files while leaving each box and item where it was.
 * A walk over the boxes yields the items with the file ranges of their data, and a list of boxes
 * that are not read. The check turns both into facts; the scrub overwrites the items in a copy of
 * the same size and blanks the unread boxes. Sizes must hold because `iloc` stores offsets that a
 * shift would break. The scrub then walks its own copy and returns it only when no fact that the
 * mode removes is left.
 */
#include "heif.h"

#include "boxed_metadata.h"
#include "boxes.h"
#include "file_check.h"
#include "jpeg_privacy.h"
#include "xmp_filter.h"

#include "velmora_exif.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace privacy {

using velmora::byte_span;
using velmora::fits;

namespace {

constexpr std::string_view HEIF_BRANDS[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                            "hevm", "hevs", "mif1", "msf1", "mif2", "miaf"};
constexpr std::string_view AVIF_BRANDS[] = {"avif", "avis"};
constexpr std::uint64_t FTYP_BRANDS_START = 16; // after size, type, major brand and minor version
constexpr std::uint64_t BRAND_SIZE = 4;

constexpr std::string_view XMP_CONTENT_TYPE = "application/rdf+xml";
// Construction methods of `iloc`: offsets count from the start of the file, or from the payload of
// the `idat` box. Items with a higher method are not placed and count as unreadable.
constexpr unsigned FROM_FILE = 0;
constexpr unsigned FROM_IDAT = 1;

// Which brands the file's leading `ftyp` box names, as far as `head` holds them.
std::vector<std::string_view> brands_of(byte_span head)
{
    std::vector<std::string_view> brands;
    // Sixteen bytes are needed even for the major brand alone, as the fixed part of the box is
    // taken as a whole.
    if (!fits(head.size(), 0, FTYP_BRANDS_START) || !velmora::holds_text_at(head, 4, "ftyp"))
        return brands;
    const std::uint64_t size = velmora::read_be32(head, 0);
    // Also refuses the special sizes 0 (to the end of the file) and 1 (a 64-bit size follows).
    if (size < FTYP_BRANDS_START)
        return brands;
    // The box may be longer than the head that was read, or shorter: a box of 24 bytes has
    // compatible brands at 16 and 20 and nothing after.
    const std::uint64_t limit = std::min<std::uint64_t>(size, head.size());
    const auto brand_at = [&](std::uint64_t at) {
        return std::string_view(reinterpret_cast<const char *>(head.data() + at), BRAND_SIZE);
    };
    // The major brand counts like the others; the minor version at 12 is stepped over. The views
    // point into `head` and live no longer than it.
    brands.push_back(brand_at(8));
    for (std::uint64_t at = FTYP_BRANDS_START; fits(limit, at, BRAND_SIZE); at += BRAND_SIZE)
        brands.push_back(brand_at(at));
    return brands;
}

template <std::size_t N>
bool names_any(const std::vector<std::string_view> &brands, const std::string_view (&set)[N])
{
    return std::any_of(brands.begin(), brands.end(), [&](std::string_view b) {
        return std::find(std::begin(set), std::end(set), b) != std::end(set);
    });
}

struct extent {
    std::uint64_t offset; // in the file
    std::uint64_t length;
};

// A JPEG-coded image item, a thumbnail most often, carries metadata of its own.
enum class item_role { exif, xmp, other_metadata, jpeg, picture };

// Filled in stages: read_item_entry sets identity and type from `iinf`, locate_items adds the
// place from `iloc`, and walk_heif may withdraw `readable` afterwards. An item that `iloc` does
// not name keeps `located` false and has no extents.
struct item {
    std::uint32_t id = 0;
    box_type type{};
    std::string content_type;
    std::string encoding;
    // Not zero when the item's data is encrypted, which makes it unreadable here.
    std::uint16_t protection = 0;
    std::uint64_t infe_offset = 0;
    bool located = false;   // named by `iloc`
    bool elsewhere = false; // its data lies in another file
    // Also false when the data lies on the file's structure, where a rewrite would do damage.
    bool readable = false;  // its data lies whole in this file, unencrypted
    // In the order in which their bytes join to form the item; they may overlap or repeat.
    std::vector<extent> extents;

    bool is(std::string_view name) const { return std::string_view(type.data(), 4) == name; }

    item_role role() const
    {
        if (is("Exif"))
            return item_role::exif;
        // XMP with a content encoding is not XMP text as it stands, so it counts as unread
        // metadata and is emptied rather than filtered.
        if (is("mime"))
            return content_type == XMP_CONTENT_TYPE && encoding.empty() ? item_role::xmp
                                                                        : item_role::other_metadata;
        if (is("uri "))
            return item_role::other_metadata;
        if (is("jpeg"))
            return item_role::jpeg;
        // Types not named above, such as coded images and grids, are taken for picture data and
        // left untouched.
        return item_role::picture;
    }
};

struct meta_walk {
    box whole;               // the `meta` box
    // Kept apart because it is the one region inside `meta` where item data may be rewritten.
    std::optional<box> idat; // its item data box
    std::vector<item> items;
    std::optional<std::uint32_t> primary;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> descriptions; // `cdsc`: metadata item, image
};

// What the check and the scrub both work from, so that what one reports the other knows how to
// reach.
struct heif_walk {
    std::optional<meta_walk> meta;
    std::vector<box> unread; // boxes that may hold metadata this pass does not read
};

// Reads one `infe` box. A false result fails the walk of the whole file, since a dropped entry
// could be metadata that goes unreported.
bool read_item_entry(byte_span file, const box &infe, item &out)
{
    const auto header = read_full_box_header(file, infe);
    if (!header || header->version > 3)
        return false;
    field_reader r(file, infe.payload_offset() + FULL_BOX_HEADER_SIZE, infe.end());
    out.infe_offset = infe.offset;
    // Versions 0 and 1 have no type field but always carry a content type, so they are treated as
    // `mime` items.
    if (header->version < 2) {
        out.id = static_cast<std::uint32_t>(r.number(2));
        out.protection = static_cast<std::uint16_t>(r.number(2));
        out.type = {'m', 'i', 'm', 'e'};
        // The item's name, read only to step past it.
        r.text();
        out.content_type = r.text();
        out.encoding = r.text();
        return r.ok;
    }
    // Version 2 has 16-bit item ids, version 3 has 32-bit ones.
    out.id = static_cast<std::uint32_t>(r.number(header->version == 2 ? 2 : 4));
    out.protection = static_cast<std::uint16_t>(r.number(2));
    // Skipping first checks that the four bytes lie within the box; the type is then copied from
    // just behind the reader's position.
    if (!r.skip(BRAND_SIZE))
        return false;
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(r.at - BRAND_SIZE), BRAND_SIZE, out.type.begin());
    r.text();
    if (out.is("mime")) {
        out.content_type = r.text();
        out.encoding = r.text();
    }
    return r.ok;
}

std::optional<std::vector<item>> read_items(byte_span file, const box &iinf)
{
    const auto header = read_full_box_header(file, iinf);
    if (!header)
        return std::nullopt;
    const std::uint64_t count_size = header->version == 0 ? 2 : 4;
    field_reader r(file, iinf.payload_offset() + FULL_BOX_HEADER_SIZE, iinf.end());
    // The entry count is read only to step past it: the boxes are walked to the end of `iinf`
    // instead, so a wrong count hides no entry.
    r.number(static_cast<unsigned>(count_size));
    if (!r.ok)
        return std::nullopt;
    const auto entries = walk_boxes(file, r.at, iinf.end(), iinf.depth + 1);
    if (!entries)
        return std::nullopt;
    std::vector<item> items;
    for (const box &b : *entries) {
        if (!b.is("infe"))
            continue;
        item it;
        if (!read_item_entry(file, b, it))
            return std::nullopt;
        items.push_back(std::move(it));
    }
    return items;
}

// The field sizes `iloc` may declare; 0 means that the field is left out of the entries.
bool valid_field_size(std::uint64_t size)
{
    return size == 0 || size == 4 || size == 8;
}

// The extents of one `iloc` entry as ranges of the file, or nothing when one
// does not lie within its source.
std::optional<std::vector<extent>> place_extents(byte_span file, unsigned method, std::uint64_t base,
                                                 const std::vector<extent> &relative, const box *idat)
{
    // Method 0 measures against the whole file; for `idat` both the start and the limit are
    // replaced.
    std::uint64_t source_start = 0;
    std::uint64_t source_size = file.size();
    if (method == FROM_IDAT) {
        if (idat == nullptr)
            return std::nullopt;
        source_start = idat->payload_offset();
        source_size = idat->payload_size();
    }
    std::vector<extent> placed;
    for (const extent &e : relative) {
        // Tested before the addition, which could wrap round to a small offset that looks valid.
        if (e.offset > UINT64_MAX - base)
            return std::nullopt;
        const std::uint64_t start = base + e.offset;
        // A length of 0 means up to the end of the source. With an `idat` payload of 100 bytes at
        // 500, base 0 and offset 40, the length becomes 60 and the extent lies at 540. A start
        // past the end skips the subtraction, which would wrap, and is left to the test below.
        const std::uint64_t length = e.length == 0 && start <= source_size ? source_size - start : e.length;
        if (!fits(source_size, start, length))
            return std::nullopt;
        placed.push_back({source_start + start, length});
    }
    return placed;
}

// Writes the place of each `iloc` entry into the items with its id, so the items must be read
// first. A malformed box fails the walk; data that merely cannot be placed only makes its item
// unreadable.
bool locate_items(byte_span file, const box &iloc, const box *idat, std::vector<item> &items)
{
    const auto header = read_full_box_header(file, iloc);
    if (!header || header->version > 2)
        return false;
    const bool indexed = header->version >= 1;
    field_reader r(file, iloc.payload_offset() + FULL_BOX_HEADER_SIZE, iloc.end());
    // Two bytes hold four sizes of four bits each: 0x44 then 0x40 means 4-byte offsets, lengths
    // and bases, and no index.
    const std::uint64_t sizes = r.number(1);
    const std::uint64_t more = r.number(1);
    const auto offset_size = static_cast<unsigned>(sizes >> 4);
    const auto length_size = static_cast<unsigned>(sizes & 0xF);
    const auto base_size = static_cast<unsigned>(more >> 4);
    // In version 0 these four bits are reserved, so they are not taken for a size.
    const auto index_size = indexed ? static_cast<unsigned>(more & 0xF) : 0U;
    if (!r.ok || !valid_field_size(offset_size) || !valid_field_size(length_size) ||
        !valid_field_size(base_size) || !valid_field_size(index_size))
        return false;
    // A multimap because a file may give several items the same id; each of them then receives the
    // place.
    std::unordered_multimap<std::uint32_t, std::size_t> by_id;
    for (std::size_t i = 0; i < items.size(); ++i)
        by_id.emplace(items[i].id, i);
    const unsigned id_size = header->version < 2 ? 2 : 4;
    const std::uint64_t count = r.number(id_size);
    // The reader's state is tested along with the count, so a huge count stops where the box ends.
    for (std::uint64_t n = 0; n < count && r.ok; ++n) {
        const auto id = static_cast<std::uint32_t>(r.number(id_size));
        // The method is the low four bits of a 16-bit field; version 0 has no such field and
        // counts from the file.
        const unsigned method = indexed ? static_cast<unsigned>(r.number(2) & 0xF) : FROM_FILE;
        const std::uint64_t reference = r.number(2);
        const std::uint64_t base = r.number(base_size);
        const std::uint64_t extent_count = r.number(2);
        std::vector<extent> relative;
        for (std::uint64_t e = 0; e < extent_count && r.ok; ++e) {
            // The extent index is read only to reach the offset behind it.
            r.number(index_size);
            const std::uint64_t offset = r.number(offset_size);
            relative.push_back({offset, r.number(length_size)});
        }
        if (!r.ok)
            return false;
        // Reference 0 means this file; another value names an entry in the data reference box.
        const bool elsewhere = method == FROM_FILE && reference != 0;
        const auto placed = method <= FROM_IDAT && !elsewhere
                                ? place_extents(file, method, base, relative, idat)
                                : std::nullopt;
        // An id that no item has gives an empty range, and the entry is ignored.
        const auto [first, last] = by_id.equal_range(id);
        for (auto it = first; it != last; ++it) {
            item &found = items[it->second];
            found.located = true;
            found.elsewhere = elsewhere;
            // An encrypted item may be well placed and still count as unreadable: its bytes could
            // not be parsed or sensibly rewritten.
            found.readable = placed.has_value() && found.protection == 0;
            found.extents = placed.value_or(std::vector<extent>{});
        }
    }
    return r.ok;
}

// A failure here does not fail the walk: the primary item affects only how facts are named and
// which EXIF block heif_exif prefers, not what is removed.
std::optional<std::uint32_t> read_primary(byte_span file, const box &pitm)
{
    const auto header = read_full_box_header(file, pitm);
    if (!header)
        return std::nullopt;
    field_reader r(file, pitm.payload_offset() + FULL_BOX_HEADER_SIZE, pitm.end());
    const auto id = static_cast<std::uint32_t>(r.number(header->version == 0 ? 2 : 4));
    return r.ok ? std::optional(id) : std::nullopt;
}

// Collects which metadata item describes which image, one pair for each target; other kinds of
// reference are passed over.
bool read_descriptions(byte_span file, const box &iref, meta_walk &meta)
{
    const auto header = read_full_box_header(file, iref);
    if (!header)
        return false;
    // The version of `iref` sets the id size for all the references inside it.
    const unsigned id_size = header->version == 0 ? 2 : 4;
    const auto refs = child_boxes(file, iref, FULL_BOX_HEADER_SIZE);
    if (!refs)
        return false;
    for (const box &ref : *refs) {
        if (!ref.is("cdsc"))
            continue;
        // A reference box has no version and flags of its own, so its fields start right at the
        // payload.
        field_reader r(file, ref.payload_offset(), ref.end());
        const auto from = static_cast<std::uint32_t>(r.number(id_size));
        const std::uint64_t count = r.number(2);
        for (std::uint64_t n = 0; n < count && r.ok; ++n) {
            const auto to = static_cast<std::uint32_t>(r.number(id_size));
            if (r.ok)
                meta.descriptions.emplace_back(from, to);
        }
        if (!r.ok)
            return false;
    }
    return true;
}

// Children of `meta` that are read here or left as they are. One that is not listed might hold
// metadata, so it is reported as unchecked and blanked by a scrub: adding a name here exempts it
// from both.
constexpr std::string_view META_PARTS[] = {"hdlr", "dinf", "pitm", "iloc", "iinf", "iref",
                                           "idat", "iprp", "grpl", "ipro", "free", "skip"};
// The same for the top level. `meta` and `moov` are listed because walk_heif looks inside them,
// and a second `meta` is caught there by a test of its own.
constexpr std::string_view TOP_PARTS[] = {"ftyp", "meta", "mdat", "free", "skip", "wide", "moov"};

template <std::size_t N> bool one_of(const box &b, const std::string_view (&set)[N])
{
    return std::any_of(std::begin(set), std::end(set), [&](std::string_view t) { return b.is(t); });
}

// Reads the parts in order of need, not of appearance in the file: `iinf` makes the items that
// `iloc` then places. Missing parts are accepted; a part that is present but broken fails the
// walk, except `pitm`.
std::optional<meta_walk> walk_meta(byte_span file, const box &meta, std::vector<box> &unread)
{
    const auto parts = child_boxes(file, meta, FULL_BOX_HEADER_SIZE);
    if (!parts)
        return std::nullopt;
    meta_walk out;
    out.whole = meta;
    if (const box *idat = find_box(*parts, "idat"))
        out.idat = *idat;
    if (const box *iinf = find_box(*parts, "iinf")) {
        auto items = read_items(file, *iinf);
        if (!items)
            return std::nullopt;
        out.items = std::move(*items);
    }
    // The `idat` box is passed along because extents of method 1 count from its payload.
    if (const box *iloc = find_box(*parts, "iloc");
        iloc && !locate_items(file, *iloc, find_box(*parts, "idat"), out.items))
        return std::nullopt;
    if (const box *pitm = find_box(*parts, "pitm"))
        out.primary = read_primary(file, *pitm);
    if (const box *iref = find_box(*parts, "iref"); iref && !read_descriptions(file, *iref, out))
        return std::nullopt;
    for (const box &b : *parts) {
        if (!one_of(b, META_PARTS))
            unread.push_back(b);
    }
    return out;
}

// The boxes of a sequence's `moov` that hold its metadata: user data and
// `meta`, of the movie or of a track.
bool walk_movie(byte_span file, const box &moov, std::vector<box> &unread)
{
    const auto parts = child_boxes(file, moov);
    if (!parts)
        return false;
    for (const box &b : *parts) {
        // Listed whole and not parsed, so a scrub blanks the complete box.
        if (b.is("udta") || b.is("meta")) {
            unread.push_back(b);
        } else if (b.is("trak")) {
            const auto track = child_boxes(file, b);
            if (!track)
                return false;
            // Only direct children of the track are looked at.
            for (const box &t : *track) {
                if (t.is("udta") || t.is("meta"))
                    unread.push_back(t);
            }
        }
    }
    return true;
}

// Both ranges exclude their end, so neighbours do not overlap: an extent at 10 of length 5 is
// clear of a range that starts at 15. The sums cannot wrap, since extents were checked against the
// file's size when placed.
bool overlaps(const extent &e, std::uint64_t start, std::uint64_t size)
{
    return e.offset < start + size && start < e.offset + e.length;
}

// Whether an item's data lies on the file's structure: a box header, the
// `meta` box outside its `idat`, or a movie. A rewrite there would change
// what the next walk finds, so such an item is not rewritten.
bool lies_on_structure(const std::vector<box> &top, const meta_walk &meta, const item &it)
{
    for (const extent &e : it.extents) {
        // The whole extent must lie in the `idat` payload; one that runs over its edge would touch
        // other parts of `meta`.
        const bool in_idat =
            meta.idat && e.offset >= meta.idat->payload_offset() && e.offset + e.length <= meta.idat->end();
        if (overlaps(e, meta.whole.offset, meta.whole.size) && !in_idat)
            return true;
        // Payloads such as that of `mdat` stay open to rewriting; just the headers are protected,
        // and `moov` entirely.
        for (const box &b : top) {
            if (overlaps(e, b.offset, b.header_size) || (b.is("moov") && overlaps(e, b.offset, b.size)))
                return true;
        }
    }
    return false;
}

// Gives nothing unless the file starts with `ftyp` and its boxes can be walked to the end. Both
// the check and the scrub depend on that, since metadata behind an unreadable stretch would be
// missed.
std::optional<heif_walk> walk_heif(byte_span file)
{
    const auto top = walk_boxes(file, 0, file.size());
    if (!top || top->empty() || !top->front().is("ftyp"))
        return std::nullopt;
    heif_walk out;
    for (const box &b : *top) {
        // Only the first `meta` is walked; a later one falls through to the last branch and is
        // listed as unread.
        if (b.is("meta") && !out.meta) {
            out.meta = walk_meta(file, b, out.unread);
            if (!out.meta)
                return std::nullopt;
        } else if (b.is("moov")) {
            if (!walk_movie(file, b, out.unread))
                return std::nullopt;
        } else if (!one_of(b, TOP_PARTS) || b.is("meta")) {
            out.unread.push_back(b);
        }
    }
    // Done last, as it needs the top-level boxes as well as the finished `meta`. A metadata item
    // marked here makes scrub_heif give up on the file, as scrub_item returns false for it.
    if (out.meta) {
        for (item &it : out.meta->items) {
            if (it.readable && lies_on_structure(*top, *out.meta, it))
                it.readable = false;
        }
    }
    return out;
}

// Joins the item's extents in order. Extents that repeat one another are copied each time, so the
// result can be larger than the file.
std::vector<std::uint8_t> gather(byte_span file, const item &it)
{
    std::vector<std::uint8_t> out;
    for (const extent &e : it.extents) {
        const auto part = file.subspan(e.offset, e.length);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The reverse of gather: `data` must be as long as all the extents together, or the copy would
// read past its end. The offsets hold for `copy` because it has the size of the file. Where
// extents overlap, the later one wins.
void scatter(std::vector<std::uint8_t> &copy, const item &it, const std::vector<std::uint8_t> &data)
{
    std::uint64_t at = 0;
    for (const extent &e : it.extents) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), e.length,
                    copy.begin() + static_cast<std::ptrdiff_t>(e.offset));
        at += e.length;
    }
}

// Where in the file the item's byte `at` lies.
std::uint64_t file_offset(const item &it, std::uint64_t at)
{
    // Maps a position in the joined data back to the file: with extents of 10 bytes at 100 and 20
    // bytes at 300, byte 12 lies at 302. A position past the end falls back to the item's entry in
    // `iinf`.
    for (const extent &e : it.extents) {
        if (at < e.length)
            return e.offset + at;
        at -= e.length;
    }
    return it.infe_offset;
}

// Whether the item holds metadata, or an image that carries its own.
bool is_metadata(const item &it)
{
    return it.role() != item_role::picture;
}

// Whether an item says nothing: what a scrub leaves, zeros or spaces.
bool says_nothing(byte_span data)
{
    // Also true for an item without bytes. Metadata of an unknown type is reported as long as it
    // says something, so without this test an emptied item would still count as a fact and settled
    // would refuse the copy.
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0 || b == ' '; });
}

// "" for metadata of the primary image (or of none), else "item7.".
std::string item_prefix(const meta_walk &meta, const item &it)
{
    // One link to the primary image is enough for the empty prefix, whatever else the item
    // describes. With primary image 1, an item 7 that describes only image 3 gets "item7.".
    bool describes = false;
    for (const auto &[from, to] : meta.descriptions) {
        if (from != it.id)
            continue;
        if (meta.primary && to == *meta.primary)
            return "";
        describes = true;
    }
    return describes ? "item" + std::to_string(it.id) + "." : "";
}

std::string type_name(const item &it)
{
    return type_text({it.type.data(), it.type.size()});
}

void item_facts(byte_span file, const meta_walk &meta, const item &it, const std::string &prefix,
                fact_list &facts)
{
    const std::string where = prefix + item_prefix(meta, it);
    // No bytes of it lie in this file, so there is nothing to report; scrub_item skips the same
    // items.
    if (!it.located || it.elsewhere)
        return;
    // Reported at its `iinf` entry, since no place of its data can be relied on.
    if (!it.readable) {
        facts.push_back({where + "item" + std::to_string(it.id) + "." + type_name(it), fact_kind::unchecked,
                         it.infe_offset});
        return;
    }
    const std::vector<std::uint8_t> data = gather(file, it);
    if (says_nothing(data))
        return;
    switch (it.role()) {
    case item_role::exif:
        if (const auto found = exif_payload_facts(data)) {
            for (const fact &f : *found)
                facts.push_back({where + f.where, f.what, file_offset(it, f.offset), f.value});
        } else {
            facts.push_back({where + "exif", fact_kind::unchecked, file_offset(it, 0)});
        }
        return;
    case item_role::xmp: {
        const xmp_result xmp = filter_xmp(data, CHECK_ONLY);
        // Continues after a failure, so that facts the filter did return are kept beside the
        // unchecked one.
        if (!xmp.parsed)
            facts.push_back({where + "xmp", fact_kind::unchecked, file_offset(it, 0)});
        for (const fact &f : xmp.facts)
            facts.push_back({where + f.where, f.what, file_offset(it, f.offset), f.value});
        return;
    }
    case item_role::other_metadata:
        facts.push_back({where + "item" + std::to_string(it.id) + "." + type_name(it), fact_kind::unchecked,
                         file_offset(it, 0)});
        return;
    case item_role::jpeg: {
        // Built from `prefix` and not `where`: these facts belong to the embedded image itself,
        // not to an image it describes.
        const std::string image = prefix + "item" + std::to_string(it.id) + ".jpeg";
        if (const auto found = check_bytes(data)) {
            for (const fact &f : *found)
                facts.push_back({image + "." + f.where, f.what, file_offset(it, f.offset), f.value});
        } else {
            facts.push_back({image, fact_kind::unchecked, file_offset(it, 0)});
        }
        return;
    }
    case item_role::picture:
        return;
    }
}

std::optional<fact_list> facts_of(byte_span file, const std::string &prefix)
{
    const auto walk = walk_heif(file);
    if (!walk)
        return std::nullopt;
    fact_list facts;
    if (walk->meta) {
        for (const item &it : walk->meta->items) {
            if (is_metadata(it))
                item_facts(file, *walk->meta, it, prefix, facts);
        }
    }
    for (const box &b : walk->unread)
        facts.push_back(
            {prefix + "box." + type_text({b.type.data(), b.type.size()}), fact_kind::unchecked, b.offset});
    // Facts were gathered in item order, which need not be the order of the data. The stable sort
    // keeps facts at the same offset in the order they were found.
    std::stable_sort(facts.begin(), facts.end(),
                     [](const fact &a, const fact &b) { return a.offset < b.offset; });
    return facts;
}

// A JPEG item's copy without what `mode` removes, in its own bytes: decoders
// stop at its end, so zeros after it keep the item's length. False when it
// cannot be walked or grows.
bool scrub_jpeg_item(std::vector<std::uint8_t> &copy, const item &it, const std::vector<std::uint8_t> &data,
                     int mode, std::vector<std::string> &notes)
{
    // The copy is written only after the last test has passed, so a false result leaves it as it
    // was.
    if (!check_bytes(data))
        return false;
    const jpeg_outcome outcome = privacy_pass_jpeg(data, {mode, false});
    if (!outcome.readable)
        return false;
    std::vector<std::uint8_t> rewritten = whole_copy(outcome);
    // A larger result would not fit the extents, and nothing in the file can move to make room.
    if (rewritten.size() > data.size())
        return false;
    // An item of 5000 bytes rewritten to 4200 gets 800 zeros, which gives scatter the length it
    // needs.
    rewritten.resize(data.size(), 0);
    scatter(copy, it, rewritten);
    notes.insert(notes.end(), outcome.notes.begin(), outcome.notes.end());
    return true;
}

// Rewrites one metadata item of `copy` in place; false when its data cannot
// be reached, so that the copy would keep what the mode removes.
bool scrub_item(byte_span file, std::vector<std::uint8_t> &copy, const item &it, int mode,
                std::vector<std::string> &notes)
{
    if (!it.located || it.elsewhere)
        return true;
    // Makes scrub_heif refuse the whole file rather than return a copy that still holds this data.
    if (!it.readable)
        return false;
    // Read from the source file and not from the copy, so rewrites of items that overlap this one
    // do not change what is parsed.
    const std::vector<std::uint8_t> data = gather(file, it);
    if (says_nothing(data))
        return true;
    switch (it.role()) {
    case item_role::exif:
        if (mode == EXIF_STRIP_ALL) {
            scatter(copy, it, emptied_exif_payload(data.size()));
        } else if (const auto blanked = blanked_exif_payload(data, mode)) {
            scatter(copy, it, *blanked);
        } else {
            // A block that cannot be parsed cannot be cleaned in part, so all of it goes, even in
            // a mode that would keep some fields.
            notes.push_back("EXIF item could not be parsed: emptied");
            scatter(copy, it, std::vector<std::uint8_t>(data.size(), 0));
        }
        return true;
    case item_role::xmp: {
        bool emptied = false;
        // The filtered text has to come back at its old size, as scatter fills the same extents.
        scatter(copy, it, same_size_xmp(data, mode, emptied));
        if (emptied)
            notes.push_back("XMP item could not be filtered: emptied");
        return true;
    }
    // Emptied whatever the mode, because what was not read could hold facts of each kind.
    case item_role::other_metadata:
        notes.push_back("metadata item " + type_name(it) + " " + type_text(it.content_type) +
                        " not read: emptied");
        scatter(copy, it, std::vector<std::uint8_t>(data.size(), 0));
        return true;
    case item_role::jpeg:
        return scrub_jpeg_item(copy, it, data, mode, notes);
    case item_role::picture:
        return true;
    }
    return true;
}

} // namespace

// An AVIF brand rules HEIF out, as AVIF files commonly name general brands such as "mif1" and
// "miaf" too.
bool is_heif(byte_span head)
{
    const auto brands = brands_of(head);
    return !names_any(brands, AVIF_BRANDS) && names_any(brands, HEIF_BRANDS);
}

bool is_avif(byte_span head)
{
    return names_any(brands_of(head), AVIF_BRANDS);
}

std::optional<fact_list> check_heif(byte_span file)
{
    return facts_of(file, "heif.");
}

// Walks the file just as check_heif does; only the prefix of the facts' names differs.
std::optional<fact_list> check_avif(byte_span file)
{
    return facts_of(file, "avif.");
}

// Whether the copy holds nothing that `mode` removes, by a check of its own.
bool settled(byte_span copy, int mode)
{
    // Reads the copy from scratch, with no trust in what the rewrite reported. A copy that can no
    // longer be walked is not settled either.
    const auto left = facts_of(copy, "");
    return left && std::none_of(left->begin(), left->end(),
                                [&](const fact &f) { return mode_removes(mode, f.what); });
}

// Works in two rounds: first each metadata item is rewritten with as much kept as the mode allows,
// then, if the check still finds something, the items are emptied. A failure returns an empty
// result with `readable` false, so that no half-rewritten bytes get out.
format_copy scrub_heif(byte_span file, int mode, const strip_extras &)
{
    format_copy out;
    const auto walk = walk_heif(file);
    if (!walk)
        return out;
    // A full copy of the same size, so that offsets found by walking the source are valid in it.
    out.bytes.assign(file.begin(), file.end());
    const std::vector<item> no_items;
    const std::vector<item> &items = walk->meta ? walk->meta->items : no_items;
    for (const item &it : items) {
        if (is_metadata(it) && !scrub_item(file, out.bytes, it, mode, out.notes))
            return {};
    }
    for (const box &b : walk->unread) {
        // The box keeps its place and size, so the boxes after it do not move.
        blank_box(out.bytes.data(), b);
        out.notes.push_back("box " + type_text({b.type.data(), b.type.size()}) +
                            " not read: turned into free space");
    }
    // Extents that overlap can bring back what one rewrite removed: then the
    // metadata items are emptied whole, and the copy stands only when it
    // holds nothing that the mode removes.
    if (settled(out.bytes, mode)) {
        out.readable = true;
        return out;
    }
    for (const item &it : items) {
        // JPEG items are passed over because zeros would destroy the picture; if one of them still
        // holds a fact, the check below refuses the copy.
        if (is_metadata(it) && it.readable && it.role() != item_role::jpeg) {
            // Zeros for all of the item's extents: with overlaps, the order of writing no longer
            // matters.
            scatter(out.bytes, it, std::vector<std::uint8_t>(gather(file, it).size(), 0));
            out.notes.push_back("metadata item " + type_name(it) +
                                " could not be rewritten in place: emptied");
        }
    }
    out.readable = settled(out.bytes, mode);
    if (!out.readable)
        return {};
    return out;
}

// Returns a view into `file` when the block lies in one piece, and a joined copy otherwise, so the
// view is valid only while the file's bytes are.
std::optional<exif_block> heif_exif(byte_span file)
{
    const auto walk = walk_heif(file);
    if (!walk || !walk->meta)
        return std::nullopt;
    const meta_walk &meta = *walk->meta;
    const item *chosen = nullptr;
    for (const item &it : meta.items) {
        if (it.role() != item_role::exif || !it.readable || it.extents.empty())
            continue;
        // The first readable EXIF item is held as a fallback and gives way to the first one with
        // an empty prefix, which describes the primary image or none; the search ends there.
        if (chosen == nullptr || item_prefix(meta, it).empty())
            chosen = &it;
        if (item_prefix(meta, it).empty())
            break;
    }
    if (chosen == nullptr)
        return std::nullopt;
    if (chosen->extents.size() == 1) {
        const byte_span payload =
            file.subspan(chosen->extents.front().offset, chosen->extents.front().length);
        // The payload may have bytes before the TIFF header; they are cut so that offsets inside
        // the block count from its first byte.
        const auto start = exif_tiff_start(payload);
        if (!start)
            return std::nullopt;
        return exif_block{payload.subspan(*start), {}};
    }
    // Extents may repeat one another: joined, they are held to the file's size.
    std::uint64_t total = 0;
    for (const extent &e : chosen->extents) {
        // In a file of 1000 bytes, two extents of 600 fail here at the second, before memory is
        // taken for the joined data.
        if (!fits(file.size(), total, e.length))
            return std::nullopt;
        total += e.length;
    }
    exif_block block;
    block.built = gather(file, *chosen);
    const auto start = exif_tiff_start(block.built);
    if (!start)
        return std::nullopt;
    block.built.erase(block.built.begin(), block.built.begin() + static_cast<std::ptrdiff_t>(*start));
    return block;
}

} // namespace privacy
