// Runs a harness over files without libFuzzer: each argument is a file or a
// directory, walked recursively in name order. Arguments that begin with '-'
// are libFuzzer options and are ignored, so that both builds take the same
// command line.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path &arg, std::vector<fs::path> &files)
{
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        files.push_back(arg);
        return true;
    }
    if (!fs::is_directory(arg, ec))
        return false;
    std::vector<fs::path> found;
    for (const auto &e : fs::recursive_directory_iterator(arg, ec))
        if (e.is_regular_file())
            found.push_back(e.path());
    if (ec)
        return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

fuzz::bytes read_whole(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "nothing to replay\n");
        return 2;
    }
    for (const auto &file : files) {
        // Printed first, so that the last line before a failure names the input.
        std::printf("%s\n", file.c_str());
        std::fflush(stdout);
        const fuzz::bytes data = read_whole(file);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("replayed %zu files\n", files.size());
    return 0;
}
