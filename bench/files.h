// The benchmark's inputs, in groups: each generated file alone, and the
// corpus by format and size.
#pragma once

#include "inputs.h"
#include <cstdint>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct input_file {
    std::string path;
    std::uint64_t size = 0;
};

struct file_group {
    std::string id;    // benchmark name part
    std::string label; // table row
    bool is_jpeg = false;
    std::vector<input_file> files;
    std::optional<crafted_role> crafted; // for the crafted inputs

    std::uint64_t total_size() const;
    const input_file &largest() const;
};

// Every file of the corpus's jpeg/ and png/ folders, by format and size
// (none when `corpus` is empty or absent), then each generated file and
// each crafted input that exists under `generated`. Groups without files are left out.
std::vector<file_group> collect_groups(const std::filesystem::path &generated,
                                       const std::filesystem::path &corpus);

// "17 KB", "15.6 MB": decimal units, as file managers show sizes.
std::string size_text(double bytes);

// Reads every file once, so that the timings start from a warm cache.
void warm_cache(const std::vector<file_group> &groups);

} // namespace bench
