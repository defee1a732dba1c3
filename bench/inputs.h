// The generated benchmark inputs, shared by the generator and the benchmark.
#pragma once

namespace bench {

struct picture {
    const char *name;
    int width;
    int height;
    bool is_jpeg;
};

// About 1, 12 and 48 megapixels at the 4:3 shape of phone cameras, as JPEG,
// and the two smaller ones as PNG (a 48 megapixel PNG is above the size limit).
inline constexpr picture GENERATED_PICTURES[] = {
    {"photo_1mp.jpg", 1152, 864, true},   {"photo_12mp.jpg", 4000, 3000, true},
    {"photo_48mp.jpg", 8000, 6000, true}, {"text_1mp.png", 1152, 864, false},
    {"text_12mp.png", 4000, 3000, false},
};

// Run once by every memory probe before it measures, so that code pages and
// first-use allocations belong to the baseline.
inline constexpr picture WARMUP_PICTURE = {"warmup.jpg", 64, 48, true};

} // namespace bench
