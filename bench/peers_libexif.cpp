// libexif, the way its users read the fields that exif_read reports.
#include "operations.h"

#include <libexif/exif-data.h>

#include <cmath>

namespace bench {

namespace {

constexpr unsigned DMS_PARTS = 3;
constexpr double MINUTES_PER_DEGREE = 60.0;
// Longer texts are cut to this size, which does not matter to has_text: it looks only at the first
// character.
constexpr unsigned TEXT_VALUE_SIZE = 256;

// The tag is an int so that the GPS tags, which libexif defines outside the ExifTag enumeration,
// can be passed too. Returns null when the directory has no such entry; otherwise the entry still
// belongs to data.
ExifEntry *find(ExifData *data, ExifIfd ifd, int tag)
{
    return exif_content_get_entry(data->ifd[ifd], static_cast<ExifTag>(tag));
}

long has_text(ExifData *data, ExifIfd ifd, ExifTag tag)
{
    ExifEntry *entry = find(data, ifd, tag);
    char value[TEXT_VALUE_SIZE];
    return entry != nullptr && exif_entry_get_value(entry, value, sizeof value) != nullptr && value[0] != 0;
}

// The value of a SHORT or LONG entry, or -1 when there is none.
long number(ExifData *data, ExifIfd ifd, ExifTag tag, ExifByteOrder order)
{
    const ExifEntry *entry = find(data, ifd, tag);
    if (entry == nullptr || entry->components < 1)
        return -1;
    // The size is tested against the width of the format before decoding, two bytes here and four
    // for a LONG. An entry that is too short, or of another format, ends at the -1 below.
    if (entry->format == EXIF_FORMAT_SHORT && entry->size >= 2)
        return exif_get_short(entry->data, order);
    if (entry->format == EXIF_FORMAT_LONG && entry->size >= 4)
        return exif_get_long(entry->data, order);
    return -1;
}

// A stored 0 counts as found, since number gives -1 for a missing entry.
long has_number(ExifData *data, ExifIfd ifd, ExifTag tag, ExifByteOrder order)
{
    return number(data, ifd, tag, order) >= 0;
}

// Does not check the index or the format itself: callers first make sure that the entry is
// RATIONAL and has enough components. A rational takes 8 bytes, so index 2 starts at byte 16.
double rational_value(const ExifEntry *entry, unsigned index, ExifByteOrder order)
{
    const ExifRational r =
        exif_get_rational(entry->data + index * exif_format_get_size(EXIF_FORMAT_RATIONAL), order);
    // A zero denominator counts as 0 instead of dividing by zero.
    return r.denominator == 0 ? 0.0 : static_cast<double>(r.numerator) / r.denominator;
}

// Degrees, minutes and seconds with the reference letter as a sign; NaN
// when the entries are missing.
double coordinate(ExifData *data, int value_tag, int ref_tag, ExifByteOrder order)
{
    const ExifEntry *entry = find(data, EXIF_IFD_GPS, value_tag);
    const ExifEntry *ref = find(data, EXIF_IFD_GPS, ref_tag);
    if (entry == nullptr || ref == nullptr || entry->format != EXIF_FORMAT_RATIONAL ||
        entry->components < DMS_PARTS)
        return NAN;
    double degrees = 0;
    double scale = 1;
    // The divisor runs 1, 60, 3600: 33, 52 and 12 give 33 + 0.86667 + 0.00333 = 33.87, and a
    // reference of S then makes it -33.87.
    for (unsigned i = 0; i < DMS_PARTS; ++i, scale *= MINUTES_PER_DEGREE)
        degrees += rational_value(entry, i, order) / scale;
    // Only the first byte is compared, so a terminating zero in the entry makes no difference.
    if (ref->size > 0 && (ref->data[0] == 'S' || ref->data[0] == 'W'))
        degrees = -degrees;
    return degrees;
}

// Metres, negative below sea level; NaN when missing.
double altitude(ExifData *data, ExifByteOrder order)
{
    const ExifEntry *entry = find(data, EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE);
    const ExifEntry *ref = find(data, EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE_REF);
    if (entry == nullptr || entry->format != EXIF_FORMAT_RATIONAL || entry->components < 1)
        return NAN;
    const double metres = rational_value(entry, 0, order);
    // Without a reference the height stays positive; a first byte of 1 marks it as below sea
    // level.
    return ref != nullptr && ref->size > 0 && ref->data[0] == 1 ? -metres : metres;
}

} // namespace

// Adds up ten tests of 0 or 1 each, over the same ten fields as exiv2_fields, so that the two
// counts can be compared.
long libexif_fields(const char *source, const char *)
{
    ExifData *data = exif_data_new_from_file(source);
    if (data == nullptr)
        return -1;
    // Entries hold their numbers in the byte order of the file, so each decoding call needs it.
    const ExifByteOrder order = exif_data_get_byte_order(data);
    const long found =
        has_text(data, EXIF_IFD_0, EXIF_TAG_MAKE) + has_text(data, EXIF_IFD_0, EXIF_TAG_MODEL) +
        has_text(data, EXIF_IFD_0, EXIF_TAG_DATE_TIME) +
        std::isfinite(coordinate(data, EXIF_TAG_GPS_LATITUDE, EXIF_TAG_GPS_LATITUDE_REF, order)) +
        std::isfinite(coordinate(data, EXIF_TAG_GPS_LONGITUDE, EXIF_TAG_GPS_LONGITUDE_REF, order)) +
        std::isfinite(altitude(data, order)) +
        has_number(data, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, order) +
        has_number(data, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, order) +
        has_number(data, EXIF_IFD_0, EXIF_TAG_ORIENTATION, order) +
        has_text(data, EXIF_IFD_0, EXIF_TAG_SOFTWARE);
    // The entries and their bytes belong to data, so it is released only after the last test.
    exif_data_unref(data);
    return found;
}

} // namespace bench
