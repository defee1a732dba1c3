// What has-gps pays at least on a folder: N threads that only open each file,
// read its first 16 KiB and close it, the files listed beforehand. Prints
// the files per second of that part alone, so that a run of the tool can be
// set beside what the kernel gives N threads of one process:
//
//   velmora-bench-read-floor THREADS FOLDER
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t HEAD_SIZE = 16 << 10;

void read_heads(const std::vector<std::string> &files, std::atomic<std::size_t> &next)
{
    std::vector<char> head(HEAD_SIZE);
    for (std::size_t i = next++; i < files.size(); i = next++) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::pread(fd, head.data(), head.size(), 0) < 0)
            std::perror(files[i].c_str());
        ::close(fd);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int threads = argc == 3 ? std::atoi(argv[1]) : 0;
    if (threads < 1) {
        std::fprintf(stderr, "usage: %s THREADS FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(argv[2]))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(read_heads, std::cref(files), std::ref(next));
    for (auto &w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", static_cast<double>(files.size()) / seconds);
    return 0;
}
