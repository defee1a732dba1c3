// EXIF blocks built to make a directory walk or a strip as costly as one
// segment allows, and an ordinary camera block of any chosen length to set
// beside them. Shared by the tests, the fuzz seeds and the benchmark.
#pragma once

#include "support/builder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace build {

enum class hostile_shape {
    gps_to_one_directory,        // every IFD0 entry a GPS pointer to one wide directory
    gps_to_ifd0,                 // GPS pointers back at IFD0, whose entries hold the whole block
    overlapping_gps_directories, // pointers 12 bytes apart, each count the previous entry's value
    repeated_exif_pointers,      // Exif pointers back at IFD0, which holds the dimensions
    device_texts,                // Make, Model and Software again and again, texts overlapping
    one_wide_gps_directory,      // one GPS pointer, entries with wide distinct values
};

inline constexpr hostile_shape HOSTILE_SHAPES[] = {
    hostile_shape::gps_to_one_directory,
    hostile_shape::gps_to_ifd0,
    hostile_shape::overlapping_gps_directories,
    hostile_shape::repeated_exif_pointers,
    hostile_shape::device_texts,
    hostile_shape::one_wide_gps_directory,
};

// The largest TIFF block that one EXIF APP1 segment holds.
inline constexpr std::size_t MAX_EXIF_TIFF_SIZE = 0xFFFF - 2 - 6;

std::string shape_name(hostile_shape shape);

// The TIFF block of `shape` with `count` repetitions of its costly part.
bytes hostile_tiff(hostile_shape shape, order o, std::size_t count);

// The largest count whose block fits one segment.
std::size_t largest_count(hostile_shape shape, order o);

// A camera's block (device texts, date, Exif and GPS directories) with a
// thumbnail in IFD1 that fills it to exactly `size` bytes.
bytes ordinary_tiff(order o, std::size_t size);

// SOI, the EXIF segment of `tiff`, a short scan and EOI.
bytes jpeg_with_tiff(const bytes &tiff);

} // namespace build
