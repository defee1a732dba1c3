/*
 * Builds TIFF blocks whose directories refer back to one another or to long overlapping values,
 * plus one plain camera block. Each hostile builder works out its offsets first, makes a
 * zero-filled block_writer of the final size and then writes fields at those offsets, with IFD0
 * right behind the header. hostile_tiff picks the builder, and largest_count calls it repeatedly
 * to search for the biggest count that fits. ordinary_tiff goes another way: it lets the tiff
 * helper lay out the directories, then patches the links and appends a thumbnail. Nothing is
 * shared between calls.
 */
#include "hostile_shapes.h"

#include <algorithm>
#include <stdexcept>

namespace build {

namespace {

// TIFF type numbers, which set the size of one value: 1 byte for ASCII and UNDEFINED, 4 for LONG,
// 8 for RATIONAL. A value of more than 4 bytes lies elsewhere and the entry holds its offset.
constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_RATIONAL = 5;
constexpr std::uint16_t TYPE_UNDEFINED = 7;
constexpr std::uint16_t TAG_MAKE = 0x010F;
constexpr std::uint16_t TAG_MODEL = 0x0110;
constexpr std::uint16_t TAG_SOFTWARE = 0x0131;
constexpr std::uint16_t TAG_EXIF_POINTER = 0x8769;
constexpr std::uint16_t TAG_GPS_POINTER = 0x8825;
constexpr std::uint16_t TAG_PIXEL_X = 0xA002;
constexpr std::uint16_t TAG_PIXEL_Y = 0xA003;
constexpr std::uint16_t GPS_TAGS = 6; // references and values, tags 1 to 6
// Also the offset of IFD0 in each hostile block: the writer's header names it and the builders put
// the first directory there.
constexpr std::size_t HEADER = 8;
// Tag 2, type 2, count 4 and value or offset 4 bytes.
constexpr std::size_t ENTRY = 12;
constexpr std::size_t DIRECTORY_OVERHEAD = 2 + 4; // count and link

// A block of fixed size, written field by field in one byte order.
class block_writer {
  public:
    // Bytes that are not written later stay zero. The builders rely on this for the link after
    // each directory, where 0 means that no directory follows.
    block_writer(order o, std::size_t size) : tiff_(o), bytes_(size, 0) { put(0, tiff_.header(HEADER)); }

    void put(std::size_t at, const bytes &b)
    {
        // The block never grows, so a layout sum that is too small shows up here as an exception.
        if (at + b.size() > bytes_.size())
            throw std::length_error("field outside the block");
        std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    void u16(std::size_t at, std::uint16_t v) { put(at, tiff_.u16(v)); }
    // An entry whose value-or-offset field is the 32-bit `value`.
    void entry(std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
               std::uint32_t value)
    {
        put(at, tiff_.u16(tag) + tiff_.u16(type) + tiff_.u32(count) + tiff_.u32(value));
    }
    // An entry with the four raw bytes of its field.
    void entry_raw(std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   const bytes &field)
    {
        // `field` has to be exactly four bytes: a longer one would run into the next entry, and
        // its length is not checked here.
        put(at, tiff_.u16(tag) + tiff_.u16(type) + tiff_.u32(count) + field);
    }
    // Moves the buffer out, so this is the last call on a writer; size() no longer gives the
    // block's length afterwards.
    bytes take() { return std::move(bytes_); }
    const tiff &t() const { return tiff_; }
    std::size_t size() const { return bytes_.size(); }

  private:
    tiff tiff_;
    bytes bytes_;
};

// Skips the two-byte count. Entry 2 of a directory at 8 starts at 8 + 2 + 24 = 34.
std::size_t entry_at(std::size_t dir, std::size_t i)
{
    return dir + 2 + ENTRY * i;
}

std::size_t directory_size(std::size_t entries)
{
    return DIRECTORY_OVERHEAD + ENTRY * entries;
}

std::uint32_t u32(std::size_t v)
{
    return static_cast<std::uint32_t>(v);
}

// Keeps the low 16 bits, so a directory count above 65535 would wrap. largest_count stays far
// below that, at 5460 or less.
std::uint16_t u16(std::size_t v)
{
    return static_cast<std::uint16_t>(v);
}

// GPS entries that a walk decodes or zeroes: references whose fields point
// at `wide` bytes from `value` on, and coordinates and an altitude on the
// rationals at `rationals`.
void gps_entry(block_writer &w, std::size_t at, std::size_t j, std::size_t value, std::size_t rationals)
{
    // Tags run 1 to 6 and start again: j = 5 gives 6, j = 6 gives 1. Tags 1, 3 and 5 take the last
    // branch, where `value` must not exceed the block's size or the count would wrap.
    const auto tag = static_cast<std::uint16_t>(1 + j % GPS_TAGS);
    if (tag == 2 || tag == 4)
        w.entry(at, tag, TYPE_RATIONAL, 3, u32(rationals));
    else if (tag == 6)
        w.entry(at, tag, TYPE_RATIONAL, 1, u32(rationals));
    else
        w.entry(at, tag, TYPE_UNDEFINED, u32(w.size() - value), u32(value));
}

// Degrees, minutes and seconds: 48, 51 and 24.12. An altitude entry pointing here has count 1 and
// so takes just the first, 48.
void put_rationals(block_writer &w, std::size_t at)
{
    w.put(at, w.t().rational(48, 1) + w.t().rational(51, 1) + w.t().rational(2412, 100));
}

// Three rationals of two 32-bit numbers each.
constexpr std::size_t RATIONALS = 24;

// With n = 3 a directory takes 42 bytes, so the GPS directory is at 50, the rationals at 92 and
// the block ends at 116. A walk that follows each pointer anew reads n * n GPS entries.
bytes gps_to_one_directory(order o, std::size_t n)
{
    const std::size_t gps = HEADER + directory_size(n);
    const std::size_t rationals = gps + directory_size(n);
    block_writer w(o, rationals + RATIONALS);
    w.u16(HEADER, u16(n));
    for (std::size_t i = 0; i < n; ++i)
        w.entry(entry_at(HEADER, i), TAG_GPS_POINTER, TYPE_LONG, 1, u32(gps));
    w.u16(gps, u16(n));
    // References start at one of 64 offsets, 8 to 71, and run to the end of the block, so they
    // overlap almost entirely.
    for (std::size_t j = 0; j < n; ++j)
        gps_entry(w, entry_at(gps, j), j, HEADER + j % 64, rationals);
    put_rationals(w, rationals);
    return w.take();
}

// Each pointer is also a GPS entry whose value is the whole block after the
// header; the first two entries give a southern latitude.
bytes gps_to_ifd0(order o, std::size_t n)
{
    const std::size_t rationals = HEADER + directory_size(n);
    block_writer w(o, rationals + RATIONALS);
    w.u16(HEADER, u16(n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = entry_at(HEADER, i);
        // The letter and its NUL fit in the entry. They go in as raw bytes because a 32-bit value
        // would be turned round by the byte order.
        if (i == 0)
            w.entry_raw(at, 1, TYPE_ASCII, 2, text("S") + bytes{0, 0, 0});
        else if (i == 1)
            w.entry(at, 2, TYPE_RATIONAL, 3, u32(rationals));
        else
            w.entry(at, TAG_GPS_POINTER, TYPE_UNDEFINED, u32(w.size() - HEADER), u32(HEADER));
    }
    put_rationals(w, rationals);
    return w.take();
}

// Directory k starts 12 k bytes after the first, so its count is the last
// two bytes of entry k - 1, which hold n - k: every directory runs to the
// same last entry.
bytes overlapping_gps_directories(order o, std::size_t n)
{
    const std::size_t first = HEADER + directory_size(n);
    const std::size_t rationals = first + directory_size(n);
    block_writer w(o, rationals + RATIONALS);
    w.u16(HEADER, u16(n));
    for (std::size_t k = 0; k < n; ++k)
        w.entry(entry_at(HEADER, k), TAG_GPS_POINTER, TYPE_LONG, 1, u32(first + ENTRY * k));
    w.u16(first, u16(n));
    for (std::size_t j = 0; j < n; ++j) {
        // Cannot wrap, since j < n. The last entry holds 0, and no pointer leads to it.
        const bytes next_count = w.t().u16(u16(n - j - 1));
        const auto tag = static_cast<std::uint16_t>(1 + j % GPS_TAGS);
        // Read as one 32-bit field, big-endian makes the count an offset in
        // the block; little-endian puts it beyond.
        const std::uint32_t wide = u32(w.size());
        w.entry_raw(entry_at(first, j), tag, tag % 2 == 0 ? TYPE_RATIONAL : TYPE_UNDEFINED,
                    tag % 2 == 0 ? (tag == 6 ? 1 : 3) : wide, bytes{0, 0} + next_count);
    }
    put_rationals(w, rationals);
    return w.take();
}

// IFD0 is its own Exif directory, and every value fits in its entry, so the block ends with the
// directory. In each run of 64 entries two are dimensions and the others point back.
bytes repeated_exif_pointers(order o, std::size_t n)
{
    block_writer w(o, HEADER + directory_size(n));
    w.u16(HEADER, u16(n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = entry_at(HEADER, i);
        if (i % 64 == 0)
            w.entry(at, TAG_PIXEL_X, TYPE_LONG, 1, u32(4000 + i));
        else if (i % 64 == 1)
            w.entry(at, TAG_PIXEL_Y, TYPE_LONG, 1, u32(3000 + i));
        else
            w.entry(at, TAG_EXIF_POINTER, TYPE_LONG, 1, u32(HEADER));
    }
    return w.take();
}

// Text i starts i bytes into the shared letters and runs to the end of the block. With n = 3 the
// lengths are 203, 202 and 201; the last text has 201 bytes for any n, so none fits inside its
// entry.
bytes device_texts(order o, std::size_t n)
{
    const std::size_t texts = HEADER + directory_size(n);
    block_writer w(o, texts + n + 200);
    w.u16(HEADER, u16(n));
    const std::uint16_t tags[] = {TAG_MAKE, TAG_MODEL, TAG_SOFTWARE};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t value = texts + i;
        w.entry(entry_at(HEADER, i), tags[i % 3], TYPE_ASCII, u32(w.size() - value), u32(value));
    }
    bytes letters;
    // No byte is zero, so a reader that stops at a NUL still goes through the whole text.
    for (std::size_t i = 0; i < n + 200; ++i)
        letters.push_back(i % 50 == 49 ? ' ' : static_cast<std::uint8_t>('A' + i % 26));
    w.put(texts, letters);
    return w.take();
}

bytes one_wide_gps_directory(order o, std::size_t n)
{
    const std::size_t gps = HEADER + directory_size(1);
    const std::size_t rationals = gps + directory_size(n);
    block_writer w(o, rationals + RATIONALS);
    w.u16(HEADER, 1);
    w.entry(entry_at(HEADER, 0), TAG_GPS_POINTER, TYPE_LONG, 1, u32(gps));
    w.u16(gps, u16(n));
    // Here the start moves on with each j, without the wrap at 64, so no two references share a
    // value. It stays inside the block because each entry adds 12 bytes and moves the start by
    // one.
    for (std::size_t j = 0; j < n; ++j)
        gps_entry(w, entry_at(gps, j), j, HEADER + j, rationals);
    put_rationals(w, rationals);
    return w.take();
}

} // namespace

std::string shape_name(hostile_shape shape)
{
    switch (shape) {
    case hostile_shape::gps_to_one_directory:
        return "gps_to_one_directory";
    case hostile_shape::gps_to_ifd0:
        return "gps_to_ifd0";
    case hostile_shape::overlapping_gps_directories:
        return "overlapping_gps_directories";
    case hostile_shape::repeated_exif_pointers:
        return "repeated_exif_pointers";
    case hostile_shape::device_texts:
        return "device_texts";
    case hostile_shape::one_wide_gps_directory:
        return "one_wide_gps_directory";
    }
    return "unknown";
}

// A value outside the enumeration throws here, while shape_name answers "unknown".
bytes hostile_tiff(hostile_shape shape, order o, std::size_t count)
{
    switch (shape) {
    case hostile_shape::gps_to_one_directory:
        return gps_to_one_directory(o, count);
    case hostile_shape::gps_to_ifd0:
        return gps_to_ifd0(o, count);
    case hostile_shape::overlapping_gps_directories:
        return overlapping_gps_directories(o, count);
    case hostile_shape::repeated_exif_pointers:
        return repeated_exif_pointers(o, count);
    case hostile_shape::device_texts:
        return device_texts(o, count);
    case hostile_shape::one_wide_gps_directory:
        return one_wide_gps_directory(o, count);
    }
    throw std::invalid_argument("unknown shape");
}

// Binary search that builds a block at each step. It keeps `low` as a count that fits and `high`
// as one that does not, so a block's size must grow with its count, and count 1 is taken to fit
// without a try.
std::size_t largest_count(hostile_shape shape, order o)
{
    std::size_t low = 1;
    // 65527 / 12 + 1 = 5461, whose entries alone would take 65532 bytes.
    std::size_t high = MAX_EXIF_TIFF_SIZE / ENTRY + 1; // never fits
    while (high - low > 1) {
        const std::size_t mid = (low + high) / 2;
        (hostile_tiff(shape, o, mid).size() <= MAX_EXIF_TIFF_SIZE ? low : high) = mid;
    }
    return low;
}

bytes ordinary_tiff(order o, std::size_t size)
{
    const tiff t(o);
    // The pointers name directories by their index in this list, 2 for Exif and 3 for GPS, so a
    // directory inserted earlier means renumbering them.
    const std::vector<directory> dirs = {
        {t.ascii(0x010F, "Canon"), t.ascii(0x0110, "Canon EOS 600D"), t.short_entry(0x0112, 1),
         t.ascii(0x0131, "Firmware Version 1.0.2"), t.ascii(0x0132, "2024:05:17 10:21:33"),
         t.pointer(TAG_EXIF_POINTER, 2), t.pointer(TAG_GPS_POINTER, 3)},
        {t.long_entry(0x0201, 0), t.long_entry(0x0202, 0)}, // IFD1: the thumbnail, placed below
        {t.ascii(0x9003, "2024:05:17 10:21:33"), t.long_entry(TAG_PIXEL_X, 5184),
         t.long_entry(TAG_PIXEL_Y, 3456)},
        {t.byte_entry(0x0000, 2), t.ascii(0x0001, "N"), t.rationals(0x0002, {{48, 1}, {51, 1}, {2412, 100}}),
         t.ascii(0x0003, "E"), t.rationals(0x0004, {{2, 1}, {21, 1}, {702, 100}}), t.byte_entry(0x0005, 0),
         t.rationals(0x0006, {{3512, 100}})},
    };
    bytes block = t.build(dirs);
    if (block.size() > size)
        throw std::length_error("ordinary block too small for its directories");
    // IFD0's link names IFD1, whose two entries say where the thumbnail
    // lies: from the end of the directories' values to the end of the block.
    const std::uint32_t ifd1 = t.directory_offset(dirs, 1);
    // The link follows the count and the entries: with seven entries, 2 + 84 = 86 bytes into IFD0.
    const std::size_t link = t.directory_offset(dirs, 0) + 2 + 12 * dirs[0].size();
    const bytes link_field = t.u32(ifd1);
    std::copy(link_field.begin(), link_field.end(), block.begin() + static_cast<std::ptrdiff_t>(link));
    const std::size_t thumbnail = block.size();
    const bytes where = t.u32(u32(thumbnail));
    const bytes length = t.u32(u32(size - thumbnail));
    // The value field lies 8 bytes into an entry, after tag, type and count. The length goes to
    // the same place one entry further on.
    std::copy(where.begin(), where.end(), block.begin() + static_cast<std::ptrdiff_t>(ifd1 + 2 + 8));
    std::copy(length.begin(), length.end(), block.begin() + static_cast<std::ptrdiff_t>(ifd1 + 2 + 12 + 8));
    bytes picture = SOI;
    // Values stay below 251, so the filling never holds 0xFF and cannot look like a marker.
    // Writing i + 2 on the left avoids an unsigned wrap when the thumbnail has fewer than two
    // bytes.
    for (std::size_t i = picture.size(); i + 2 < size - thumbnail; ++i)
        picture.push_back(static_cast<std::uint8_t>(i * 131 % 251));
    // Makes room for EOI, or cuts SOI off again when less than two bytes are left for the
    // thumbnail.
    picture.resize(size - thumbnail, 0);
    if (picture.size() >= 2)
        std::copy(EOI.begin(), EOI.end(), picture.end() - 2);
    return block + picture;
}

// `tiff` may have at most MAX_EXIF_TIFF_SIZE bytes, as the segment's length field is 16 bits wide.
bytes jpeg_with_tiff(const bytes &tiff)
{
    return jpeg({exif_app1(tiff), scan()});
}

} // namespace build
