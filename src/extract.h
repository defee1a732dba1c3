// The facts that exif_read reports, taken from IFD0 of a TIFF block and from
// its Exif and GPS sub-directories.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

inline constexpr std::size_t EXIF_TEXT_CAPACITY = 128; // make, model, software
inline constexpr std::size_t EXIF_DATETIME_CAPACITY = 64;

// Every field starts at zero. A `has_` flag says the entry was met, not that
// its value is usable: a text flag is set even when the text came out empty.
struct exif_info {
    char make[EXIF_TEXT_CAPACITY];
    char model[EXIF_TEXT_CAPACITY];
    char datetime[EXIF_DATETIME_CAPACITY];
    char software[EXIF_TEXT_CAPACITY];
    std::uint32_t orientation;
    std::uint32_t width;
    std::uint32_t height;
    double gps_lat; // negative south
    double gps_lon; // negative west
    double gps_alt; // negative below sea level
    int has_gps;    // a GPS sub-directory has been walked
    char gps_lat_ref;
    char gps_lon_ref;
    std::uint8_t gps_alt_ref;
    int has_make;
    int has_model;
    int has_datetime;
    int has_software;
    int has_orientation;
    int has_width;
    int has_height;
    int has_gps_alt;
};

enum class exif_outcome {
    invalid, // the TIFF header is refused
    empty,   // IFD0 cannot be walked or has no entries; the record is all zero
    filled,  // IFD0 has been walked
};

// Zeroes `info` and fills it from the TIFF block. Only "II" and "MM" headers
// are accepted; damage beyond the header is passed over, never read past.
exif_outcome read_exif_info(byte_span tiff, exif_info &info);

} // namespace velmora
