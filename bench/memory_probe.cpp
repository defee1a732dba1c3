// One operation's peak memory, in a process of its own (see memory.h).
//
//   velmora-bench-memory OP SOURCE DESTINATION WARMUP
//
// prints the heap peak in bytes and the resident-set growth in KiB.
#include "counting_allocator.h"
#include "operations.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

constexpr int PROBE_ARGS = 5;
constexpr char STATUS_FILE[] = "/proc/self/status";
constexpr char CLEAR_REFS_FILE[] = "/proc/self/clear_refs";
// Writing this to clear_refs sets the high-water mark to the current resident set.
constexpr char RESET_PEAK_RSS[] = "5";

// A "Name:   1234 kB" field of /proc/self/status, in KiB.
std::optional<std::int64_t> status_kib(const char *name)
{
    std::ifstream status(STATUS_FILE);
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stoll(line.substr(prefix.size()));
    return std::nullopt;
}

bool reset_peak_rss()
{
    std::ofstream clear(CLEAR_REFS_FILE);
    clear << RESET_PEAK_RSS;
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != PROBE_ARGS) {
        std::fprintf(stderr, "usage: %s OP SOURCE DESTINATION WARMUP\n", argv[0]);
        return 2;
    }
    const bench::operation *op = bench::find_operation(argv[1]);
    if (op == nullptr) {
        std::fprintf(stderr, "unknown operation %s\n", argv[1]);
        return 2;
    }
    bench::prepare_operations();
    op->run(argv[4], argv[3]);

    if (!reset_peak_rss()) {
        std::fprintf(stderr, "cannot reset the peak resident set\n");
        return 1;
    }
    const auto baseline_kib = status_kib("VmRSS");
    const std::size_t baseline_heap = bench::heap_in_use();
    bench::reset_heap_peak();
    op->run(argv[2], argv[3]);
    const std::size_t peak_heap = bench::heap_peak();
    const auto peak_kib = status_kib("VmHWM");
    if (!baseline_kib || !peak_kib)
        return 1;
    std::printf("%zu %" PRId64 "\n", peak_heap - baseline_heap, *peak_kib - *baseline_kib);
    return 0;
}
