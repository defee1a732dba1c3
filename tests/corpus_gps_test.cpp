#include "corpus.h"
#include "velmora_exif.h"

#include <gtest/gtest.h>

// The peer reader's view of IFD0 of the first EXIF segment agrees with ours
// on every JPEG of the corpus.
TEST(CorpusHasGps, AgreesWithThePeerOnEveryJpeg)
{
    REQUIRE_CORPUS();
    int checked = 0;
    for (const auto &[name, entry] : corpus::oracle().items()) {
        const auto &info = entry.at("info");
        const std::string path = (corpus::root() / name).string();
        int expected = 0;
        if (info.contains("jpeg_signature") && !info.at("jpeg_signature").get<bool>())
            expected = -1;
        else if (info.value("gps_ifd", false))
            expected = 1;
        EXPECT_EQ(exif_has_gps(path.c_str()), expected) << name;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// Every file of the corpus, damaged ones included, gets an answer.
TEST(CorpusHasGps, AnswersForEveryFile)
{
    REQUIRE_CORPUS();
    for (const char *folder : {"jpeg", "png", "malformed"}) {
        for (const auto &file : corpus::files(folder)) {
            const int result = exif_has_gps(file.c_str());
            EXPECT_TRUE(result >= -1 && result <= 1) << file;
            EXPECT_EQ(exif_supported(file.c_str()), file.extension() == ".png" || result >= 0 ? 1 : 0)
                << file;
        }
    }
}
