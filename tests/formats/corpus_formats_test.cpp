// The shared corpus's WebP and TIFF folders: every file either scrubs in
// every mode into a copy that exiftool finds clean and the format's decoder
// draws alike, or gets a defined refusal; every file named `_gps` scrubs.
#include "support.h"

#include "velmora_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace formats_test;

namespace {

std::vector<photo> corpus_photos(const char *folder)
{
    std::vector<photo> photos;
#ifdef VELMORA_CORPUS_DIR
    const fs::path dir = fs::path(VELMORA_CORPUS_DIR) / folder;
    if (!fs::is_directory(dir))
        return photos;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        photos.push_back({std::string(folder) + "/" + name, read_file(e.path()),
                          e.path().stem().string().ends_with("_gps")});
    }
    std::sort(photos.begin(), photos.end(), [](const photo &a, const photo &b) { return a.name < b.name; });
#else
    (void)folder;
#endif
    return photos;
}

void judge_folder(const char *folder, decoder decode, std::initializer_list<const char *> tools)
{
    const std::vector<photo> photos = corpus_photos(folder);
    if (photos.empty())
        GTEST_SKIP() << "no corpus folder " << folder << " (set VELMORA_CORPUS_DIR)";
    if (!installed(tools))
        GTEST_SKIP() << "needs exiftool and the format's tools: scripts/install-deps.sh --tests";
    const auto copies = judge(photos, decode);
    for (const photo &p : photos) {
        if (p.must_scrub) {
            EXPECT_TRUE(copies.count(p.name + "/1") != 0)
                << p.name << " holds a position and was not scrubbed";
        }
    }
}

TEST(FormatsCorpus, EveryWebpFileScrubsCleanWithTheSamePixelsOrIsRefused)
{
    judge_folder("webp", webp_pixels, {"exiftool", "dwebp", "webpmux"});
}

TEST(FormatsCorpus, EveryTiffFileScrubsCleanWithTheSamePixelsOrIsRefused)
{
    judge_folder("tiff", tiff_pixels, {"exiftool", "tifftopnm", "tiffsplit"});
}

// A raw file of another container is not taken for a TIFF: it is never called clean.
TEST(FormatsCorpus, ARawFileOfAnotherContainerIsNotRecognised)
{
#ifdef VELMORA_CORPUS_DIR
    const fs::path cr3 =
        fs::path(VELMORA_CORPUS_DIR) / "other" / "canon_canon_eos_r6_canon_r6_pruned_gps.cr3";
    if (!fs::exists(cr3))
        GTEST_SKIP() << "no " << cr3;
    const bytes file = read_file(cr3);
    const checked found = check(file);
    EXPECT_TRUE(found.status == VELMORA_SCRUB_E_UNRECOGNISED || holds_kind(found, VELMORA_FINDING_POSITION) ||
                holds_kind(found, VELMORA_FINDING_UNVERIFIED))
        << velmora_scrub_strerror(found.status);
#else
    GTEST_SKIP() << "no corpus (set VELMORA_CORPUS_DIR)";
#endif
}

} // namespace
