/*
 * Walks a TIFF block entry by entry, either to fill an exif_info record or to zero GPS data, and
 * on request the device tags, in an output buffer of equal size. Both walks start at the header
 * and IFD0, take entries in stored order and go on through pointers found there. GPS signs depend
 * on record state that carries over from one GPS walk to the next. Two records can also be
 * compared, with the differing fields named in a string.
 */
#include "reference_walks.h"

#include "tiff.h"
#include "velmora_exif.h"

#include <algorithm>
#include <cstring>

namespace reference {

using namespace velmora;

namespace {

constexpr char GPS_REF_SOUTH = 'S';
constexpr char GPS_REF_WEST = 'W';
constexpr std::uint8_t GPS_ALT_REF_BELOW_SEA_LEVEL = 1;
constexpr std::uint32_t GPS_COORDINATE_COUNT = 3; // degrees, minutes, seconds
constexpr std::uint64_t GPS_COORDINATE_SIZE = GPS_COORDINATE_COUNT * TIFF_RATIONAL_SIZE;

// What one GPS walk decoded itself, so that a later walk signs only its own
// values and never flips back one that an earlier walk supplied.
struct gps_decoded {
    bool lat = false;
    bool lon = false;
    bool alt = false;
};

// The flag records that the tag was met, whatever text came out, even an empty one.
void read_text(byte_span tiff, ifd_entry_bytes entry, const ifd_entry_fields &f, std::span<char> dest,
               int &flag)
{
    read_ifd_string(tiff, f.count, f.value, ifd_entry_field(entry), dest);
    flag = 1;
}

void walk_exif_ifd(byte_span tiff, std::uint64_t offset, bool big_endian, exif_info &info)
{
    const auto dir = read_ifd(tiff, offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_bytes entry = ifd_entry(tiff, *dir, i);
        const ifd_entry_fields f = decode_ifd_entry(entry, big_endian);
        if (f.tag == TAG_PIXEL_X_DIMENSION) {
            // The type matters because a big-endian SHORT of 640 is stored as 02 80 00 00, which
            // read as one 32-bit number would be 41943040.
            info.width = ifd_entry_value(entry, big_endian, f.type);
            info.has_width = 1;
        } else if (f.tag == TAG_PIXEL_Y_DIMENSION) {
            info.height = ifd_entry_value(entry, big_endian, f.type);
            info.has_height = 1;
        }
    }
}

// A GPS coordinate: three RATIONALs that lie wholly within the block.
bool read_gps_coordinate(byte_span tiff, const ifd_entry_fields &f, bool big_endian, double &out)
{
    // Three RATIONALs take 24 bytes, so in a block of 100 bytes offset 76 is the last that passes.
    // The check must precede subspan, whose behaviour is undefined past the end. On failure out
    // keeps its earlier value.
    if (f.type != TIFF_TYPE_RATIONAL || f.count != GPS_COORDINATE_COUNT ||
        !fits(tiff.size(), f.value, GPS_COORDINATE_SIZE))
        return false;
    out = gps_to_decimal(tiff.subspan(f.value).first<GPS_COORDINATE_SIZE>(), big_endian);
    return true;
}

bool read_gps_altitude(byte_span tiff, const ifd_entry_fields &f, bool big_endian, exif_info &info)
{
    if (f.type != TIFF_TYPE_RATIONAL || f.count != 1 || !fits(tiff.size(), f.value, TIFF_RATIONAL_SIZE))
        return false;
    info.gps_alt = rational_value(tiff, f.value, big_endian);
    info.has_gps_alt = 1;
    return true;
}

// Runs after the whole directory is read, since a reference may be stored behind its value.
// Negating an undecoded 0.0 gives -0.0, which record_difference reports as a difference.
void apply_gps_signs(const gps_decoded &decoded, bool first_walk, exif_info &info)
{
    if ((first_walk || decoded.lat) && info.gps_lat_ref == GPS_REF_SOUTH)
        info.gps_lat = -info.gps_lat;
    if ((first_walk || decoded.lon) && info.gps_lon_ref == GPS_REF_WEST)
        info.gps_lon = -info.gps_lon;
    if ((first_walk || decoded.alt) && info.gps_alt_ref == GPS_ALT_REF_BELOW_SEA_LEVEL)
        info.gps_alt = -info.gps_alt;
}

void walk_gps_ifd(byte_span tiff, std::uint64_t offset, bool big_endian, exif_info &info)
{
    const auto dir = read_ifd(tiff, offset, big_endian);
    if (!dir)
        return;
    gps_decoded decoded;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_bytes entry = ifd_entry(tiff, *dir, i);
        const ifd_entry_fields f = decode_ifd_entry(entry, big_endian);
        const std::uint8_t first_byte = ifd_entry_field(entry)[0];
        switch (f.tag) {
        case TAG_GPS_LATITUDE_REF:
            info.gps_lat_ref = static_cast<char>(first_byte);
            break;
        case TAG_GPS_LATITUDE:
            // The |= keeps an earlier success when a repeated entry fails, and still calls the
            // reader, so a later valid entry replaces the value.
            decoded.lat |= read_gps_coordinate(tiff, f, big_endian, info.gps_lat);
            break;
        case TAG_GPS_LONGITUDE_REF:
            info.gps_lon_ref = static_cast<char>(first_byte);
            break;
        case TAG_GPS_LONGITUDE:
            decoded.lon |= read_gps_coordinate(tiff, f, big_endian, info.gps_lon);
            break;
        case TAG_GPS_ALTITUDE_REF:
            info.gps_alt_ref = first_byte;
            break;
        case TAG_GPS_ALTITUDE:
            decoded.alt |= read_gps_altitude(tiff, f, big_endian, info);
            break;
        default:
            break;
        }
    }
    // The first walk signs whatever the record holds, undecoded zeros
    // included; a later one only what it decoded.
    apply_gps_signs(decoded, info.has_gps == 0, info);
    // Set after the signs, because a zero here marks the first walk. An unreadable directory
    // returns earlier, so the next one still counts as the first.
    info.has_gps = 1;
}

// A repeated tag is handled again, and two GPS pointers mean two GPS walks on one record: if the
// first leaves a latitude of -10.5 and the second holds none, -10.5 stays. The directories below
// follow no pointers themselves, so an offset leading back to IFD0 cannot cause a loop.
void walk_ifd0(byte_span tiff, const ifd &dir, bool big_endian, exif_info &info)
{
    for (std::uint64_t i = 0; i < dir.count; ++i) {
        const ifd_entry_bytes entry = ifd_entry(tiff, dir, i);
        const ifd_entry_fields f = decode_ifd_entry(entry, big_endian);
        switch (f.tag) {
        case TAG_MAKE:
            read_text(tiff, entry, f, info.make, info.has_make);
            break;
        case TAG_MODEL:
            read_text(tiff, entry, f, info.model, info.has_model);
            break;
        case TAG_SOFTWARE:
            read_text(tiff, entry, f, info.software, info.has_software);
            break;
        case TAG_DATETIME:
            read_text(tiff, entry, f, info.datetime, info.has_datetime);
            break;
        case TAG_ORIENTATION:
            info.orientation = ifd_entry_value(entry, big_endian, f.type);
            info.has_orientation = 1;
            break;
        case TAG_EXIF_POINTER:
            walk_exif_ifd(tiff, f.value, big_endian, info);
            break;
        case TAG_GPS_POINTER:
            walk_gps_ifd(tiff, f.value, big_endian, info);
            break;
        default:
            break;
        }
    }
}

} // namespace

exif_outcome read_exif_info_walk(byte_span tiff, exif_info &info)
{
    // Reset first, so that a block refused below leaves no values from an earlier call.
    info = exif_info{};
    const auto header = read_tiff_header(tiff, byte_order_rule::strict);
    if (!header || header->ifd0_offset >= tiff.size())
        return exif_outcome::invalid;
    const auto dir = read_ifd(tiff, header->ifd0_offset, header->big_endian);
    // An unreadable directory counts as empty, not invalid. The outcome filled means that entries
    // were walked, not that a known tag was among them.
    if (!dir || dir->count == 0)
        return exif_outcome::empty;
    walk_ifd0(tiff, *dir, header->big_endian, info);
    return exif_outcome::filled;
}

namespace {

// Values of at most this many bytes sit in the entry's own field.
constexpr std::uint64_t IFD_INLINE_VALUE_SIZE = 4;

// Zeroes `size` bytes at `offset` of the block when they lie wholly within
// it. The header is never zeroed: the IFD0 offset must stay valid.
void zero_within(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t size)
{
    // A range that runs partly outside is skipped whole, not clipped.
    if (!fits(out.size(), offset, size))
        return;
    // With the 8-byte header, offset 4 and size 10 clear bytes 8 to 13, while offset 2 and size 6
    // clear nothing.
    const std::uint64_t start = std::max(offset, TIFF_HEADER_SIZE);
    const std::uint64_t end = offset + size;
    if (start < end)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(start),
                  out.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
}

// The GPS directory at `offset` with the values its entries keep outside
// themselves, and its link.
void zero_gps_directory(byte_span tiff, std::span<std::uint8_t> out, std::uint64_t offset, bool big_endian)
{
    const auto dir = read_ifd(tiff, offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(tiff, *dir, i), big_endian);
        // Three RATIONALs need 24 bytes, so the entry holds their offset. An ASCII reference of
        // count 2 fits in the entry and goes with the directory below.
        const std::uint64_t size = tiff_type_size(entry.type) * entry.count;
        if (size > IFD_INLINE_VALUE_SIZE)
            zero_within(out, entry.value, size);
    }
    // One past the last entry is where the link begins. It gets its own call because the block may
    // end right after the entries, and a joint range would then be skipped whole.
    const std::uint64_t end = ifd_entry_offset(*dir, dir->count);
    zero_within(out, dir->offset, end - dir->offset);
    zero_within(out, end, IFD_LINK_SIZE);
}

bool is_device_tag(std::uint16_t tag)
{
    return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_SOFTWARE;
}

} // namespace

// Entries are decoded from tiff and zeros go to out, so with separate buffers a cleared entry
// cannot disturb the reading of later ones.
void blank_exif_tiff_walk(byte_span tiff, std::span<std::uint8_t> out, int mode)
{
    const auto header = read_tiff_header(tiff, byte_order_rule::lenient);
    // Equal sizes make an offset within tiff lie within out too, which the unchecked fill_n below
    // relies on.
    if (!header || out.size() != tiff.size())
        return;
    const bool big_endian = header->big_endian;
    const auto dir = read_ifd(tiff, header->ifd0_offset, big_endian);
    if (!dir)
        return;
    for (std::uint64_t i = 0; i < dir->count; ++i) {
        const ifd_entry_fields entry = decode_ifd_entry(ifd_entry(tiff, *dir, i), big_endian);
        if (entry.tag == TAG_GPS_POINTER) {
            zero_gps_directory(tiff, out, entry.value, big_endian);
        } else if (mode == EXIF_STRIP_GPS_AND_DEVICE && is_device_tag(entry.tag)) {
            // Text takes one byte per character: a five-letter make and its NUL count 6, more than
            // 4, so the value lies outside the entry.
            if (entry.count > IFD_INLINE_VALUE_SIZE)
                zero_within(out, entry.value, entry.count);
        } else {
            continue;
        }
        // The entry is zeroed in place; IFD0 keeps its entry count and nothing moves, so offsets
        // stored in the block still hold.
        const std::uint64_t at = ifd_entry_offset(*dir, i);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), IFD_ENTRY_SIZE, std::uint8_t{0});
    }
}

std::string record_difference(const exif_info &got, const exif_info &expected)
{
    std::string out;
    const auto text = [&](const char *name, const char *a, const char *b) {
        // The comparison stops at the NUL, so leftover bytes behind it do not count.
        if (std::strcmp(a, b) != 0)
            out += std::string(name) + " \"" + a + "\" instead of \"" + b + "\"; ";
    };
    const auto same_bits = [&](const char *name, const auto &a, const auto &b) {
        // Comparing bytes tells -0.0 from 0.0 and accepts identical NaNs, where == would do the
        // opposite in both cases.
        if (std::memcmp(&a, &b, sizeof a) != 0)
            out += std::string(name) + " differs; ";
    };
    text("make", got.make, expected.make);
    text("model", got.model, expected.model);
    text("datetime", got.datetime, expected.datetime);
    text("software", got.software, expected.software);
    same_bits("orientation", got.orientation, expected.orientation);
    same_bits("width", got.width, expected.width);
    same_bits("height", got.height, expected.height);
    same_bits("gps_lat", got.gps_lat, expected.gps_lat);
    same_bits("gps_lon", got.gps_lon, expected.gps_lon);
    same_bits("gps_alt", got.gps_alt, expected.gps_alt);
    same_bits("has_gps", got.has_gps, expected.has_gps);
    same_bits("gps_lat_ref", got.gps_lat_ref, expected.gps_lat_ref);
    same_bits("gps_lon_ref", got.gps_lon_ref, expected.gps_lon_ref);
    same_bits("gps_alt_ref", got.gps_alt_ref, expected.gps_alt_ref);
    same_bits("has_make", got.has_make, expected.has_make);
    same_bits("has_model", got.has_model, expected.has_model);
    same_bits("has_datetime", got.has_datetime, expected.has_datetime);
    same_bits("has_software", got.has_software, expected.has_software);
    same_bits("has_orientation", got.has_orientation, expected.has_orientation);
    same_bits("has_width", got.has_width, expected.has_width);
    same_bits("has_height", got.has_height, expected.has_height);
    same_bits("has_gps_alt", got.has_gps_alt, expected.has_gps_alt);
    return out;
}

} // namespace reference
