// The one walk of a TIFF block's directories: the header and IFD0, every
// entry with its value's place, and the pointers to the Exif and GPS
// directories. The library's rules on what a reader
// takes from the walk (the last of repeated tags) live with the readers;
// what each directory holds is found here.
#pragma once

#include "bytes.h"
#include "tiff.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora {

// A block whose header and IFD0 lie within it.
struct tiff_block {
    byte_span tiff;
    bool big_endian;
    ifd ifd0;
};

enum class tiff_opening {
    opened,
    bad_header,     // too short, a refused byte-order mark, or not 42
    ifd0_outside,   // the IFD0 offset is not below the block's size
    ifd0_unreadable // its count or entries run past the block
};

struct opened_tiff {
    tiff_opening outcome;
    tiff_block block; // when opened
};

opened_tiff open_tiff(byte_span tiff, byte_order_rule rule);

// An entry of a directory: where it lies in the block and its fields.
struct tiff_entry {
    std::uint64_t at;
    ifd_entry_fields fields;
};

inline tiff_entry entry_of(const tiff_block &b, const ifd &dir, std::uint64_t index)
{
    const std::uint64_t at = ifd_entry_offset(dir, index);
    return {at, decode_ifd_entry(b.tiff.subspan(at).first<IFD_ENTRY_SIZE>(), b.big_endian)};
}

// Calls `visit(index, entry)` for each entry of `dir`, in order.
template <typename F> void for_each_entry(const tiff_block &b, const ifd &dir, F visit)
{
    for (std::uint64_t i = 0; i < dir.count; ++i)
        visit(i, entry_of(b, dir, i));
}

// Values of at most this many bytes sit in the entry's own field.
inline constexpr std::uint64_t IFD_INLINE_VALUE_SIZE = 4;

// Where an entry's value lies: its size is the type's times the count, in 64
// bits; one of more than four bytes lies at the offset the entry holds.
struct tiff_value {
    bool in_entry;        // within the entry's own field
    std::uint64_t offset; // in the block
    std::uint64_t size;
    bool within; // every byte lies within the block
};

// Inline: the blanking places the value of every GPS entry.
inline tiff_value entry_value(const tiff_block &b, const tiff_entry &e)
{
    const std::uint64_t size = tiff_type_size(e.fields.type) * std::uint64_t{e.fields.count};
    if (size <= IFD_INLINE_VALUE_SIZE)
        return {true, e.at + IFD_ENTRY_SIZE - IFD_INLINE_VALUE_SIZE, size, true};
    return {false, e.fields.value, size, fits(b.tiff.size(), e.fields.value, size)};
}

enum class tiff_pointer_kind { exif, gps };

// An Exif or GPS pointer entry of IFD0.
struct tiff_pointer {
    tiff_pointer_kind kind;
    std::uint64_t index;  // of the entry in IFD0
    std::uint32_t offset; // of the directory it names
};

enum class tiff_pointers { any, gps };

// Calls `visit(pointer)` with each pointer of IFD0 of the kinds asked for,
// from entry `from` on, in order, until it returns false; gives the entry
// after the last one visited. Inline: IFD0 may hold thousands of entries,
// and only the tags are read until one is a pointer.
template <typename F>
std::uint64_t for_each_pointer(const tiff_block &b, std::uint64_t from, tiff_pointers kinds, F visit)
{
    const bool exif = kinds == tiff_pointers::any;
    for (std::uint64_t i = from; i < b.ifd0.count; ++i) {
        const ifd_entry_bytes entry = ifd_entry(b.tiff, b.ifd0, i);
        const std::uint16_t tag = ifd_entry_tag(entry, b.big_endian);
        if (tag != TAG_GPS_POINTER && (!exif || tag != TAG_EXIF_POINTER))
            continue;
        const tiff_pointer p{tag == TAG_GPS_POINTER ? tiff_pointer_kind::gps : tiff_pointer_kind::exif, i,
                             read_u32(entry, 8, b.big_endian)};
        if (!visit(p))
            return i + 1;
    }
    return b.ifd0.count;
}

// The directory a pointer names, when it lies within the block.
inline std::optional<ifd> pointed_directory(const tiff_block &b, const tiff_pointer &p)
{
    return read_ifd(b.tiff, p.offset, b.big_endian);
}

// Recognises a pointer that repeats one of a few recent ones, so that a
// repeated directory is walked once; a repeat it misses is walked again,
// which changes no answer.
class recent_pointers {
  public:
    // The number given with the same pointer last, if it is remembered; else
    // remembers the pointer with `number` and gives nothing.
    std::optional<std::uint32_t> repeat_of(const tiff_pointer &p, std::uint32_t number)
    {
        // A slot for each kind, so that an Exif and a GPS pointer to one
        // directory do not drive each other out.
        slot &s = slots_[(p.offset % (SLOTS / 2)) << 1 | (p.kind == tiff_pointer_kind::gps ? 1 : 0)];
        if (s.offset == p.offset)
            return s.number;
        s = {p.offset, number};
        return std::nullopt;
    }

  private:
    static constexpr std::size_t SLOTS = 128; // 64 of each kind
    struct slot {
        std::uint64_t offset = UINT64_MAX; // never a 32-bit offset
        std::uint32_t number = 0;
    };
    slot slots_[SLOTS];
};

} // namespace velmora
