// The copying operations on the given files, into a destination that holds
// the last call's copy and into one removed before each call, so that the
// cost of writing over an existing file's pages is seen apart:
//
//   velmora-bench-destinations DESTINATION FILE...
//
// Each call is timed by hand, the removal outside the time; per operation
// and kind of destination, the median over seven runs of the mean time per
// call over all files, the runs of the operations interleaved.
#include "operations.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int RUNS = 7;
constexpr int CALLS_PER_FILE = 200;
constexpr const char *COPYING[] = {"copy_plain",     "copy_plain_checked", "copy_kernel",
                                   "exif_strip_all", "exif_strip_gps",     "exif_strip_device"};
// Not in the benchmark's table: what the library's two safety checks cost
// on their own.
const bench::operation CHECKED_COPY{"copy_plain_checked",
                                    "read + write copy and a safe copy's two status calls",
                                    bench::operation_kind::floor, bench::copy_plain_checked};

const bench::operation *find_copying(const char *id)
{
    return std::string_view(id) == CHECKED_COPY.id ? &CHECKED_COPY : bench::find_operation(id);
}

// Mean microseconds per call over every file; negative when a call gave
// another result than the first, untimed call on the same file (a failed
// write, say), as the benchmark tells it.
double mean_call(const bench::operation &op, const std::vector<std::string> &files, const std::string &out,
                 bool fresh)
{
    double total = 0;
    for (const auto &file : files) {
        const long first = op.run(file.c_str(), out.c_str());
        for (int i = 0; i < CALLS_PER_FILE; ++i) {
            if (fresh)
                unlink(out.c_str());
            const auto start = std::chrono::steady_clock::now();
            const long result = op.run(file.c_str(), out.c_str());
            total +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (result != first)
                return -1;
        }
    }
    return total / (static_cast<double>(CALLS_PER_FILE) * static_cast<double>(files.size()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DESTINATION FILE...\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const std::vector<std::string> files(argv + 2, argv + argc);
    // The runs of every operation are interleaved, so that a change of load
    // between operations does not pass for a difference between them.
    constexpr std::size_t OPERATIONS = std::size(COPYING);
    std::vector<double> runs[OPERATIONS][2];
    for (int r = 0; r < RUNS; ++r) {
        for (std::size_t i = 0; i < OPERATIONS; ++i) {
            for (const bool fresh : {false, true}) {
                const double mean = mean_call(*find_copying(COPYING[i]), files, out, fresh);
                if (mean < 0) {
                    std::fprintf(stderr, "%s gave another result than at first\n", COPYING[i]);
                    return 1;
                }
                runs[i][fresh ? 1 : 0].push_back(mean);
            }
        }
    }
    const auto median = [&](std::size_t i, int fresh) {
        std::vector<double> &each = runs[i][fresh];
        std::sort(each.begin(), each.end());
        return each[RUNS / 2];
    };
    // The floor: the plain copy with a safe copy's two status calls.
    const std::size_t floor_at = static_cast<std::size_t>(
        std::find(std::begin(COPYING), std::end(COPYING), std::string_view(CHECKED_COPY.id)) -
        std::begin(COPYING));
    const double floor[2] = {median(floor_at, 0), median(floor_at, 1)};
    std::printf(
        "| operation | existing destination | destination removed before each call | existing ÷ floor | "
        "removed ÷ floor |\n|---|---:|---:|---:|---:|\n");
    std::string verdicts;
    for (std::size_t i = 0; i < OPERATIONS; ++i) {
        const bench::operation *op = find_copying(COPYING[i]);
        const double kept = median(i, 0);
        const double removed = median(i, 1);
        std::printf("| %s | %.1f µs | %.1f µs | %.2f× | %.2f× |\n", op->label, kept, removed, kept / floor[0],
                    removed / floor[1]);
        if (op->kind == bench::operation_kind::library) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "%s into a removed destination: %.2f× the floor (goal ≤ 1.00: %s)\n", op->label,
                          removed / floor[1], removed <= floor[1] ? "met" : "not met");
            verdicts += line;
        }
    }
    std::printf("\n%s", verdicts.c_str());
    unlink(out.c_str());
    return 0;
}
