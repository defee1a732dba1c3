// exiv2, the way its users read the fields that exif_read reports.
#include "operations.h"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <exception>

namespace bench {

namespace {

constexpr long DMS_PARTS = 3;
constexpr double MINUTES_PER_DEGREE = 60.0;

const char *const TEXT_KEYS[] = {"Exif.Image.Make", "Exif.Image.Model", "Exif.Image.DateTime",
                                 "Exif.Image.Software"};
const char *const NUMBER_KEYS[] = {"Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension",
                                   "Exif.Image.Orientation"};

// A zero denominator counts as 0 instead of dividing by zero, so a part stored as 0/0 adds nothing
// to a coordinate.
double rational_value(const Exiv2::Exifdatum &datum, long index)
{
    const Exiv2::Rational r = datum.toRational(index);
    return r.second == 0 ? 0.0 : static_cast<double>(r.first) / r.second;
}

// Degrees, minutes and seconds with the reference letter as a sign; NaN
// when the entries are missing.
double coordinate(const Exiv2::ExifData &exif, const char *value_key, const char *ref_key)
{
    const auto value = exif.findKey(Exiv2::ExifKey(value_key));
    const auto ref = exif.findKey(Exiv2::ExifKey(ref_key));
    // Both the value and its reference letter are required, and three entries, because the loop
    // below reads indexes 0 to 2.
    if (value == exif.end() || ref == exif.end() || value->count() < DMS_PARTS)
        return NAN;
    double degrees = 0;
    double scale = 1;
    // The divisor runs 1, 60, 3600: entries 48, 51 and 30 give 48 + 0.85 + 0.00833, about 48.8583
    // degrees.
    for (long i = 0; i < DMS_PARTS; ++i, scale *= MINUTES_PER_DEGREE)
        degrees += rational_value(*value, i) / scale;
    const std::string letter = ref->toString();
    return letter == "S" || letter == "W" ? -degrees : degrees;
}

// Metres, negative below sea level; NaN when missing.
double altitude(const Exiv2::ExifData &exif)
{
    const auto value = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitude"));
    const auto ref = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitudeRef"));
    if (value == exif.end() || value->count() < 1)
        return NAN;
    const double metres = rational_value(*value, 0);
    // Unlike a coordinate, the altitude does without its reference: the height then stays
    // positive. A reference of 1 turns 35 into -35.
    return ref != exif.end() && ref->toLong() == 1 ? -metres : metres;
}

} // namespace

void prepare_exiv2()
{
    // Its warnings about odd files would drown the table.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
}

// Each test below adds 0 or 1, so the result runs from 0 to 10: four texts, three numbers,
// latitude, longitude and altitude.
long exiv2_fields(const char *source, const char *)
{
    try {
        const auto image = Exiv2::ImageFactory::open(source);
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        long found = 0;
        for (const char *key : TEXT_KEYS) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            found += it != exif.end() && !it->toString().empty();
        }
        for (const char *key : NUMBER_KEYS) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            // The count is tested before toLong, so a value without entries is never converted.
            found += it != exif.end() && it->count() > 0 && it->toLong() >= 0;
        }
        // Missing positions come back as NaN, which isfinite turns into 0.
        found += std::isfinite(coordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef"));
        found += std::isfinite(coordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef"));
        found += std::isfinite(altitude(exif));
        return found;
    } catch (const std::exception &) {
        // exiv2 reports a file it cannot open or parse by throwing; the negative value passes that
        // on as a failure.
        return -1;
    }
}

} // namespace bench
