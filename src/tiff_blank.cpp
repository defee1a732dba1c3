#include "tiff_blank.h"

#include "tiff_walk.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

namespace velmora {

namespace {

bool is_device_tag(std::uint16_t tag)
{
    return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_SOFTWARE;
}

// Positions [start, end), and what they hold. Without default values, so
// that the room for them on the stack is not filled before it is used.
struct span_range {
    std::uint64_t start;
    std::uint64_t end;
    blanked_part part;
};

// What zeroing `size` bytes at `offset` covers: nothing unless they lie
// wholly within the block, and never the header, whose IFD0 offset must stay
// valid.
std::optional<span_range> zeroed_range(std::uint64_t length, std::uint64_t offset, std::uint64_t size,
                                       blanked_part part)
{
    if (!fits(length, offset, size))
        return std::nullopt;
    const span_range r{std::max(offset, TIFF_HEADER_SIZE), offset + size, part};
    if (r.start >= r.end)
        return std::nullopt;
    return r;
}

// Room for the ranges of an ordinary block without the heap.
constexpr std::size_t LOCAL_RANGES = 64;

// Up to this many ranges are sorted by insertion: the radix passes, each
// through a table of 257 counts, cost more than that on the few ranges of
// an ordinary block.
constexpr std::size_t INSERTION_SORT_LIMIT = 32;

// Orders `ranges` by their starts: a stable sort by bytes from the lowest,
// linear in their number. `scratch` is as long as `ranges`.
void sort_by_start(std::span<span_range> ranges, std::span<span_range> scratch)
{
    if (ranges.size() <= INSERTION_SORT_LIMIT) {
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            const span_range r = ranges[i];
            std::size_t j = i;
            for (; j > 0 && ranges[j - 1].start > r.start; --j)
                ranges[j] = ranges[j - 1];
            ranges[j] = r;
        }
        return;
    }
    // Values and directories mostly follow each other in the block: a walk
    // that finds them in order needs no sort.
    if (std::is_sorted(ranges.begin(), ranges.end(),
                       [](const span_range &a, const span_range &b) { return a.start < b.start; }))
        return;
    constexpr unsigned DIGIT_BITS = 8;
    constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
    std::uint64_t highest = 0;
    for (const auto &r : ranges)
        highest = std::max(highest, r.start);
    std::span<span_range> from = ranges;
    std::span<span_range> to = scratch;
    for (unsigned shift = 0; shift < 64 && (highest >> shift) != 0; shift += DIGIT_BITS) {
        std::size_t start[BUCKETS + 1] = {};
        for (const auto &r : from)
            ++start[((r.start >> shift) & (BUCKETS - 1)) + 1];
        for (std::size_t b = 1; b <= BUCKETS; ++b)
            start[b] += start[b - 1];
        for (const auto &r : from)
            to[start[(r.start >> shift) & (BUCKETS - 1)]++] = r;
        std::swap(from, to);
    }
    if (from.data() != ranges.data())
        std::copy(from.begin(), from.end(), ranges.begin());
}

// A union of ranges of positions: the ranges sorted by their starts, so that
// one pass joins them however often and however widely they overlap.
class range_union {
  public:
    // Takes the ranges that `each_range` gives to its callback, at most
    // `most` of them. False when memory is short, or when it gives more.
    template <typename G> bool build(std::size_t most, G each_range)
    {
        std::span<span_range> room(local_);
        if (most > LOCAL_RANGES) {
            heap_.reset(new (std::nothrow) span_range[2 * most]);
            if (!heap_)
                return false;
            room = {heap_.get(), 2 * most};
        }
        std::size_t kept = 0;
        bool over = false;
        each_range([&](span_range r) {
            if (kept < most)
                room[kept++] = r;
            else
                over = true;
        });
        ranges_ = room.first(kept);
        sort_by_start(ranges_, room.subspan(most, kept));
        return !over;
    }

    // How many positions the ranges cover.
    std::uint64_t covered() const
    {
        std::uint64_t n = 0;
        for_each_run([&](span_range run) { n += run.end - run.start; });
        return n;
    }

    // Calls `covered` with each maximal run of covered positions, in order.
    template <typename F> void for_each_run(F covered) const
    {
        std::size_t i = 0;
        while (i < ranges_.size()) {
            span_range run = ranges_[i++];
            while (i < ranges_.size() && ranges_[i].start <= run.end) {
                run.end = std::max(run.end, ranges_[i].end);
                // A run that holds a GPS directory is one.
                run.part = std::max(run.part, ranges_[i].part);
                ++i;
            }
            covered(run);
        }
    }

  private:
    span_range local_[2 * LOCAL_RANGES];
    std::unique_ptr<span_range[]> heap_;
    std::span<span_range> ranges_;
};

struct block {
    tiff_block walked;
    std::span<const ifd> gps;   // the directory of each GPS pointer that lies within the block
    std::size_t device_entries; // IFD0 entries with a device tag
};

// Room for the GPS pointers of an ordinary IFD0 without the heap.
constexpr std::size_t LOCAL_GPS_DIRECTORIES = 4;

// Entry offsets agree modulo 12 when directories share entries. Numbered
// lattice by lattice, the entries of a directory are one run of numbers, and
// runs of different lattices never touch: each lattice has a number to spare.
struct entry_numbering {
    std::uint64_t per_lattice; // more than any block holds on one lattice

    std::uint64_t number(std::uint64_t offset) const
    {
        return offset % IFD_ENTRY_SIZE * per_lattice + offset / IFD_ENTRY_SIZE;
    }
    std::uint64_t offset(std::uint64_t number) const
    {
        return number % per_lattice * IFD_ENTRY_SIZE + number / per_lattice;
    }
};

// The entries of every GPS directory, each once.
bool gps_entries(const block &b, const entry_numbering &numbering, range_union &entries)
{
    return entries.build(b.gps.size(), [&](auto add) {
        for (const ifd &dir : b.gps) {
            const std::uint64_t first = numbering.number(ifd_entry_offset(dir, 0));
            if (dir.count > 0)
                add(span_range{first, first + dir.count, blanked_part::device_text});
        }
    });
}

// The bytes a strip zeroes besides the IFD0 entries: each GPS directory with
// its link, the values its entries keep outside themselves, and under
// EXIF_STRIP_GPS_AND_DEVICE the device texts.
template <typename F>
void for_each_zeroed_range(const block &b, const entry_numbering &numbering, const range_union &entries,
                           int mode, F add)
{
    const std::uint64_t length = b.walked.tiff.size();
    const auto zero = [&](std::uint64_t offset, std::uint64_t size, blanked_part part) {
        if (const auto r = zeroed_range(length, offset, size, part))
            add(*r);
    };
    // A directory and its link are one range where the link fits: one run
    // holds them both whatever else it holds.
    for (const ifd &dir : b.gps) {
        const std::uint64_t end = ifd_entry_offset(dir, dir.count);
        const std::uint64_t link = fits(length, end, IFD_LINK_SIZE) ? IFD_LINK_SIZE : 0;
        zero(dir.offset, end + link - dir.offset, blanked_part::gps_directory);
    }
    entries.for_each_run([&](span_range run) {
        // A run lies on one lattice: its entries follow each other.
        const std::uint64_t first = numbering.offset(run.start);
        for (std::uint64_t at = first; at < first + IFD_ENTRY_SIZE * (run.end - run.start);
             at += IFD_ENTRY_SIZE) {
            const tiff_entry entry{
                at, decode_ifd_entry(b.walked.tiff.subspan(at).first<IFD_ENTRY_SIZE>(), b.walked.big_endian)};
            if (const tiff_value value = entry_value(b.walked, entry); !value.in_entry)
                zero(value.offset, value.size, blanked_part::gps_value);
        }
    });
    if (mode != EXIF_STRIP_GPS_AND_DEVICE)
        return;
    // A device text is taken as the bytes its count names, whatever its type.
    for_each_entry(b.walked, b.walked.ifd0, [&](std::uint64_t, const tiff_entry &e) {
        if (is_device_tag(e.fields.tag) && e.fields.count > IFD_INLINE_VALUE_SIZE)
            zero(e.fields.value, e.fields.count, blanked_part::device_text);
    });
}

// What for_each_zeroed_range gives at most: one range per directory, one
// per entry and one per device text.
std::size_t most_zeroed_ranges(const block &b, const range_union &entries, int mode)
{
    const std::size_t device = mode == EXIF_STRIP_GPS_AND_DEVICE ? b.device_entries : 0;
    return b.gps.size() + static_cast<std::size_t>(entries.covered()) + device;
}

bool removes_entry(std::uint16_t tag, int mode)
{
    return tag == TAG_GPS_POINTER || (mode == EXIF_STRIP_GPS_AND_DEVICE && is_device_tag(tag));
}

} // namespace

bool blanked_ranges(byte_span tiff, int mode, range_sink add, void *context)
{
    const opened_tiff opened = open_tiff(tiff, byte_order_rule::lenient);
    if (opened.outcome != tiff_opening::opened)
        return true;
    const tiff_block &walked = opened.block;
    std::size_t pointers = 0;
    std::size_t device_entries = 0;
    for (std::uint64_t i = 0; i < walked.ifd0.count; ++i) {
        const std::uint16_t tag = ifd_entry_tag(ifd_entry(tiff, walked.ifd0, i), walked.big_endian);
        pointers += tag == TAG_GPS_POINTER ? 1 : 0;
        device_entries += is_device_tag(tag) ? 1 : 0;
    }
    ifd local[LOCAL_GPS_DIRECTORIES];
    std::unique_ptr<ifd[]> heap;
    std::span<ifd> gps(local);
    if (pointers > std::size(local)) {
        heap.reset(new (std::nothrow) ifd[pointers]);
        if (!heap)
            return false;
        gps = {heap.get(), pointers};
    }
    // A directory that a recent pointer named already is left out: zeroing
    // it again changes nothing. The few pointers of an ordinary IFD0 are
    // taken as they come, without the memory's table to fill.
    std::optional<recent_pointers> recent;
    if (pointers > std::size(local))
        recent.emplace();
    std::size_t found = 0;
    for_each_pointer(walked, 0, tiff_pointers::gps, [&](const tiff_pointer &p) {
        if (!recent || !recent->repeat_of(p, 0))
            if (const auto dir = pointed_directory(walked, p))
                gps[found++] = *dir;
        return true;
    });
    const block b{walked, gps.first(found), device_entries};
    const entry_numbering numbering{tiff.size() / IFD_ENTRY_SIZE + 1};
    range_union entries;
    range_union zeroed;
    if (!gps_entries(b, numbering, entries) ||
        !zeroed.build(most_zeroed_ranges(b, entries, mode),
                      [&](auto add) { for_each_zeroed_range(b, numbering, entries, mode, add); }))
        return false;
    zeroed.for_each_run([&](span_range r) { add(context, {r.start, r.end, r.part}); });
    for (std::uint64_t i = 0; i < walked.ifd0.count; ++i) {
        const std::uint16_t tag = ifd_entry_tag(ifd_entry(tiff, walked.ifd0, i), walked.big_endian);
        if (!removes_entry(tag, mode))
            continue;
        const std::uint64_t at = ifd_entry_offset(walked.ifd0, i);
        add(context, {at, at + IFD_ENTRY_SIZE,
                      tag == TAG_GPS_POINTER ? blanked_part::gps_pointer : blanked_part::ifd0_entry});
    }
    return true;
}

bool blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    if (out.size() != tiff.size())
        return true;
    return blanked_ranges(tiff, mode,
                          [&](const blanked_range &r) { zero_range(out, r.start, r.end - r.start); });
}

} // namespace velmora
