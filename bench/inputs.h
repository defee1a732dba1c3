// The generated benchmark inputs, shared by the generator and the benchmark.
#pragma once

namespace bench {

struct picture {
    const char *name;
    int width;
    int height;
    bool is_jpeg;
};

// About 0.1, 1, 12 and 48 megapixels at the 4:3 shape of phone cameras, as
// JPEG, and the three smaller ones as PNG (a 48 megapixel PNG is above the
// size limit). Each carries what phone and camera files carry: an EXIF block
// of 63 entries with a maker note, GPS and a thumbnail, and an XMP packet.
inline constexpr picture GENERATED_PICTURES[] = {
    {"photo_0_1mp.jpg", 384, 288, true},  {"photo_1mp.jpg", 1152, 864, true},
    {"photo_12mp.jpg", 4000, 3000, true}, {"photo_48mp.jpg", 8000, 6000, true},
    {"text_0_1mp.png", 384, 288, false},  {"text_1mp.png", 1152, 864, false},
    {"text_12mp.png", 4000, 3000, false},
};

// Inputs made to cost the most work per byte, each with the file it is set
// beside in the goals.
enum class crafted_role {
    ordinary_peer, // a camera-like file whose EXIF segment, filled by a thumbnail, is as long as theirs
    costly_exif,   // one EXIF segment of a costly shape at the largest count it holds
    flood,         // millions of tiny pieces, set beside the plain read of the file
};

struct crafted_input {
    const char *name;
    const char *label;
    crafted_role role;
    bool is_jpeg;
};

inline constexpr crafted_input CRAFTED_INPUTS[] = {
    {"ordinary_64k.jpg", "ordinary JPEG, 64 KB EXIF with thumbnail", crafted_role::ordinary_peer, true},
    {"costly_gps_to_one_directory.jpg", "costly EXIF: GPS pointers to one directory",
     crafted_role::costly_exif, true},
    {"costly_gps_to_ifd0.jpg", "costly EXIF: GPS pointers to IFD0", crafted_role::costly_exif, true},
    {"costly_overlapping_gps_directories.jpg", "costly EXIF: GPS directories 12 bytes apart",
     crafted_role::costly_exif, true},
    {"costly_repeated_exif_pointers.jpg", "costly EXIF: repeated Exif pointers", crafted_role::costly_exif,
     true},
    {"costly_device_texts.jpg", "costly EXIF: overlapping device texts", crafted_role::costly_exif, true},
    {"costly_one_wide_gps_directory.jpg", "costly EXIF: one GPS directory of wide values",
     crafted_role::costly_exif, true},
    {"flood_com.jpg", "flood: 4-byte COM segments", crafted_role::flood, true},
    {"flood_png.png", "flood: empty PNG chunks", crafted_role::flood, false},
};

// Run once by every memory probe before it measures, so that code pages and
// first-use allocations belong to the baseline.
inline constexpr picture WARMUP_PICTURE = {"warmup.jpg", 64, 48, true};

} // namespace bench
