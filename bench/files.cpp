/*
 * Turns two folders into labelled groups of files for the benchmark. Corpus files are listed in
 * path order and put into fixed bands by size, while each generated or crafted file forms a group
 * of its own. A missing folder or file yields no group instead of an error, so the list may come
 * back short or empty. A separate pass then reads the grouped files through, which brings them
 * into the page cache before anything is timed.
 */
#include "files.h"

#include "inputs.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

namespace bench {

namespace {

struct size_band {
    const char *id;
    const char *label;
    const char *folder;
    bool is_jpeg;
    std::uint64_t from;  // smallest file size in the band
    std::uint64_t below; // exclusive upper bound
};

constexpr std::uint64_t ANY_SIZE = std::numeric_limits<std::uint64_t>::max();

// Corpus JPEG sizes run from tiny test files to a few MB of camera output.
constexpr size_band CORPUS_BANDS[] = {
    {"corpus_jpeg_lt50k", "corpus JPEG < 50 KB", "jpeg", true, 0, 50'000},
    {"corpus_jpeg_50k_1m", "corpus JPEG 50 KB–1 MB", "jpeg", true, 50'000, 1'000'000},
    {"corpus_jpeg_ge1m", "corpus JPEG ≥ 1 MB", "jpeg", true, 1'000'000, ANY_SIZE},
    {"corpus_png", "corpus PNG", "png", false, 0, ANY_SIZE},
};

constexpr std::size_t WARM_BLOCK_SIZE = 1 << 20;

std::vector<input_file> regular_files(const std::filesystem::path &folder)
{
    std::vector<input_file> out;
    // With an error code, a folder that cannot be opened gives an iterator already at its end, so
    // the list stays empty and nothing is thrown.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file())
            out.push_back({entry.path().string(), entry.file_size()});
    // A directory is listed in no particular order; sorting by path keeps the groups alike from
    // run to run.
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.path < b.path; });
    return out;
}

// A group of the one file at `path`, when it exists; its size ends the label.
void add_single_file(std::vector<file_group> &groups, const std::filesystem::path &path, std::string label,
                     bool is_jpeg, std::optional<crafted_role> crafted)
{
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec)
        return;
    // The id is the file name without folder or extension, so names must differ in more than their
    // extension to give distinct ids.
    groups.push_back({path.stem().string(),
                      label + " (" + size_text(static_cast<double>(size)) + ")",
                      is_jpeg,
                      {{path.string(), size}},
                      crafted});
}

void add_generated(std::vector<file_group> &groups, const std::filesystem::path &generated)
{
    for (const auto &picture : GENERATED_PICTURES) {
        const double megapixels = picture.width * static_cast<double>(picture.height) / 1e6;
        char label[64];
        // Below one megapixel a decimal is kept: 640 × 480 prints as 0.3 MP, 4000 × 3000 as 12 MP.
        std::snprintf(label, sizeof label, "generated %s %.*f MP", picture.is_jpeg ? "JPEG" : "PNG",
                      megapixels < 1 ? 1 : 0, megapixels);
        add_single_file(groups, generated / picture.name, label, picture.is_jpeg, std::nullopt);
    }
    for (const auto &input : CRAFTED_INPUTS)
        add_single_file(groups, generated / input.name, input.label, input.is_jpeg, input.role);
}

void add_corpus(std::vector<file_group> &groups, const std::filesystem::path &corpus)
{
    for (const auto &band : CORPUS_BANDS) {
        file_group group{band.id, band.label, band.is_jpeg, {}, std::nullopt};
        // Bands include their lower bound and exclude the upper, so a file of exactly 50,000 bytes
        // falls only into the second JPEG band.
        for (const auto &file : regular_files(corpus / band.folder))
            if (file.size >= band.from && file.size < band.below)
                group.files.push_back(file);
        if (!group.files.empty()) {
            group.label += " (" + std::to_string(group.files.size()) + " files)";
            groups.push_back(std::move(group));
        }
    }
}

} // namespace

std::string size_text(double bytes)
{
    char text[32];
    if (bytes < 1e6)
        std::snprintf(text, sizeof text, "%.0f KB", bytes / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

std::uint64_t file_group::total_size() const
{
    std::uint64_t total = 0;
    for (const auto &f : files)
        total += f.size;
    return total;
}

// Needs at least one file, which holds for the groups collect_groups returns. Among equal sizes
// the first in the list wins.
const input_file &file_group::largest() const
{
    return *std::max_element(files.begin(), files.end(),
                             [](const auto &a, const auto &b) { return a.size < b.size; });
}

std::vector<file_group> collect_groups(const std::filesystem::path &generated,
                                       const std::filesystem::path &corpus)
{
    std::vector<file_group> groups;
    if (!corpus.empty())
        add_corpus(groups, corpus);
    add_generated(groups, generated);
    return groups;
}

void warm_cache(const std::vector<file_group> &groups)
{
    const std::unique_ptr<char[]> block(new char[WARM_BLOCK_SIZE]);
    for (const auto &group : groups) {
        for (const auto &file : group.files) {
            std::FILE *f = std::fopen(file.path.c_str(), "rb");
            if (f == nullptr)
                continue;
            // A short read means the end of the file or an error, and either one ends the loop.
            // The bytes themselves are not used.
            while (std::fread(block.get(), 1, WARM_BLOCK_SIZE, f) == WARM_BLOCK_SIZE) {
            }
            std::fclose(f);
        }
    }
}

} // namespace bench
