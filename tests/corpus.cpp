/*
 * Finds the corpus in the directory compiled in as VELMORA_CORPUS_DIR; without that macro, or
 * without oracle.json there, files() gives an empty list.
 */
#include "corpus.h"

#include <algorithm>
#include <fstream>

namespace corpus {

bool available()
{
#ifdef VELMORA_CORPUS_DIR
    return std::filesystem::exists(root() / "oracle.json");
#else
    return false;
#endif
}

std::filesystem::path root()
{
#ifdef VELMORA_CORPUS_DIR
    return VELMORA_CORPUS_DIR;
#else
    return {};
#endif
}

std::vector<std::filesystem::path> files(const std::string &folder)
{
    std::vector<std::filesystem::path> out;
    if (!available())
        return out;
    for (const auto &e : std::filesystem::directory_iterator(root() / folder))
        if (e.is_regular_file())
            out.push_back(e.path());
    // Directory iteration has no specified order; sorting makes runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

const nlohmann::json &oracle()
{
    // Parsed on the first call and kept for later ones. Parsing a missing file throws, so
    // available() must hold first.
    static const nlohmann::json parsed = [] {
        std::ifstream in(root() / "oracle.json");
        return nlohmann::json::parse(in);
    }();
    return parsed;
}

std::string key(const std::filesystem::path &file)
{
    return (file.parent_path().filename() / file.filename()).string();
}

} // namespace corpus
