// The shared real-world corpus, when the build was pointed at one.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace corpus {

// True when the corpus is present; tests that need it skip otherwise.
bool available();
std::filesystem::path root();
// Every regular file below `folder` of the corpus ("jpeg", "png", "malformed"), sorted.
std::vector<std::filesystem::path> files(const std::string &folder);
// The peer reader's fields for every JPEG input, keyed by "folder/name".
const nlohmann::json &oracle();
// "folder/name" of a corpus file.
std::string key(const std::filesystem::path &file);

} // namespace corpus

#define REQUIRE_CORPUS()                                                                                     \
    do {                                                                                                     \
        if (!corpus::available())                                                                            \
            GTEST_SKIP() << "no corpus: set VELMORA_CORPUS_DIR";                                             \
    } while (0)
