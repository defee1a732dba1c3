#include "tiff_blank.h"

#include "tiff.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace velmora {

namespace {

// Values of at most this many bytes sit in the entry's own field.
constexpr std::uint64_t IFD_INLINE_VALUE_SIZE = 4;

bool is_device_tag(std::uint16_t tag)
{
    return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_SOFTWARE;
}

// Positions [start, end).
struct span_range {
    std::uint64_t start;
    std::uint64_t end;
};

// What zeroing `size` bytes at `offset` covers: nothing unless they lie
// wholly within the block, and never the header, whose IFD0 offset must stay
// valid.
std::optional<span_range> zeroed_range(std::uint64_t length, std::uint64_t offset, std::uint64_t size)
{
    if (!fits(length, offset, size))
        return std::nullopt;
    const span_range r{std::max(offset, TIFF_HEADER_SIZE), offset + size};
    if (r.start >= r.end)
        return std::nullopt;
    return r;
}

// A union of ranges of positions, built in one array over the positions they
// span: each holds the furthest end of the ranges that start there, so that
// one sweep finds every covered position, however often and however widely
// the ranges overlap.
class range_union {
  public:
    // Takes the ranges that `each_range` gives to its callback, twice: for
    // their bounds, then into the array. False when memory is short.
    template <typename G> bool build(G each_range)
    {
        std::uint64_t low = UINT64_MAX;
        std::uint64_t high = 0;
        each_range([&](span_range r) {
            low = std::min(low, r.start);
            high = std::max(high, r.end);
        });
        if (high <= low)
            return true;
        if (high - low > UINT32_MAX)
            return false;
        low_ = low;
        size_ = high - low;
        reach_.reset(new (std::nothrow) std::uint32_t[size_]());
        if (!reach_)
            return false;
        each_range([&](span_range r) {
            std::uint32_t &reach = reach_[r.start - low_];
            reach = std::max(reach, static_cast<std::uint32_t>(r.end - low_));
        });
        return true;
    }

    // Calls `covered` with each maximal run of covered positions, in order.
    template <typename F> void for_each_run(F covered) const
    {
        std::uint64_t i = 0;
        while (i < size_) {
            std::uint64_t end = reach_[i];
            if (end <= i) {
                ++i;
                continue;
            }
            const std::uint64_t start = i;
            for (; i < end; ++i)
                end = std::max<std::uint64_t>(end, reach_[i]);
            covered(span_range{low_ + start, low_ + end});
        }
    }

  private:
    std::uint64_t low_ = 0;
    std::uint64_t size_ = 0;
    std::unique_ptr<std::uint32_t[]> reach_;
};

struct block {
    byte_span tiff;
    bool big_endian;
    ifd ifd0;
};

// Calls `f` with every GPS directory that a pointer of IFD0 names.
template <typename F> void for_each_gps_directory(const block &b, F f)
{
    for (std::uint64_t i = 0; i < b.ifd0.count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(b.tiff, b.ifd0, i), b.big_endian);
        if (entry.tag != TAG_GPS_POINTER)
            continue;
        if (const auto dir = read_ifd(b.tiff, entry.value, b.big_endian))
            f(*dir);
    }
}

// Entry offsets agree modulo 12 when directories share entries. Numbered
// lattice by lattice, the entries of a directory are one run of numbers, and
// runs of different lattices never touch.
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
    return entries.build([&](auto add) {
        for_each_gps_directory(b, [&](const ifd &dir) {
            if (dir.count > 0)
                add(span_range{numbering.number(ifd_entry_offset(dir, 0)),
                               numbering.number(ifd_entry_offset(dir, 0)) + dir.count});
        });
    });
}

// The bytes a strip zeroes besides the IFD0 entries: each GPS directory with
// its link, the values its entries keep outside themselves, and under
// EXIF_STRIP_GPS_AND_DEVICE the device texts.
template <typename F>
void for_each_zeroed_range(const block &b, const entry_numbering &numbering, const range_union &entries,
                           int mode, F add)
{
    const std::uint64_t length = b.tiff.size();
    const auto zero = [&](std::uint64_t offset, std::uint64_t size) {
        if (const auto r = zeroed_range(length, offset, size))
            add(*r);
    };
    for_each_gps_directory(b, [&](const ifd &dir) {
        const std::uint64_t end = ifd_entry_offset(dir, dir.count);
        zero(dir.offset, end - dir.offset);
        zero(end, IFD_LINK_SIZE);
    });
    entries.for_each_run([&](span_range run) {
        for (std::uint64_t n = run.start; n < run.end; ++n) {
            const std::uint64_t at = numbering.offset(n);
            const ifd_entry_fields entry =
                decode_ifd_entry(b.tiff.subspan(at).first<IFD_ENTRY_SIZE>(), b.big_endian);
            const std::uint64_t size = tiff_type_size(entry.type) * entry.count;
            if (size > IFD_INLINE_VALUE_SIZE)
                zero(entry.value, size);
        }
    });
    if (mode != EXIF_STRIP_GPS_AND_DEVICE)
        return;
    for (std::uint64_t i = 0; i < b.ifd0.count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(b.tiff, b.ifd0, i), b.big_endian);
        if (is_device_tag(entry.tag) && entry.count > IFD_INLINE_VALUE_SIZE)
            zero(entry.value, entry.count);
    }
}

bool removes_entry(std::uint16_t tag, int mode)
{
    return tag == TAG_GPS_POINTER || (mode == EXIF_STRIP_GPS_AND_DEVICE && is_device_tag(tag));
}

} // namespace

bool blank_exif_tiff(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    const auto header = read_tiff_header(tiff, byte_order_rule::lenient);
    if (!header || out.size() != tiff.size())
        return true;
    const auto dir = read_ifd(tiff, header->ifd0_offset, header->big_endian);
    if (!dir)
        return true;
    const block b{tiff, header->big_endian, *dir};
    const entry_numbering numbering{tiff.size() / IFD_ENTRY_SIZE + 1};
    range_union entries;
    range_union zeroed;
    if (!gps_entries(b, numbering, entries) ||
        !zeroed.build([&](auto add) { for_each_zeroed_range(b, numbering, entries, mode, add); }))
        return false;
    zeroed.for_each_run([&](span_range r) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(r.start),
                  out.begin() + static_cast<std::ptrdiff_t>(r.end), std::uint8_t{0});
    });
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        if (!removes_entry(ifd_entry_tag(ifd_entry(tiff, *dir, i), b.big_endian), mode))
            continue;
        const std::uint64_t at = ifd_entry_offset(*dir, i);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), IFD_ENTRY_SIZE, std::uint8_t{0});
    }
    return true;
}

} // namespace velmora
