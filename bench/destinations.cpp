// The copying operations on the given files, into a destination that holds
// the last call's copy and into one removed before each call, so that the
// cost of writing over an existing file's pages is seen apart:
//
//   velmora-bench-destinations DESTINATION FILE...
//
// Each call is timed by hand, the removal outside the time; per operation
// and kind of destination, the median over seven runs of the mean time per
// call over all files.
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
    std::printf(
        "| operation | existing destination | destination removed before each call | existing ÷ floor | "
        "removed ÷ floor |\n|---|---:|---:|---:|---:|\n");
    // The floor is the plain copy with a safe copy's two status calls, of
    // the same run.
    double floor[2] = {};
    std::string verdicts;
    for (const char *id : COPYING) {
        const bench::operation *op = find_copying(id);
        double median[2] = {};
        for (const bool fresh : {false, true}) {
            std::vector<double> runs;
            for (int r = 0; r < RUNS; ++r)
                runs.push_back(mean_call(*op, files, out, fresh));
            std::sort(runs.begin(), runs.end());
            if (runs.front() < 0) {
                std::fprintf(stderr, "%s gave another result than at first\n", id);
                return 1;
            }
            median[fresh ? 1 : 0] = runs[RUNS / 2];
        }
        if (op == &CHECKED_COPY)
            std::copy(std::begin(median), std::end(median), std::begin(floor));
        const double existing = floor[0] > 0 ? median[0] / floor[0] : 0;
        const double removed = floor[1] > 0 ? median[1] / floor[1] : 0;
        std::printf("| %s | %.1f µs | %.1f µs | %.2f× | %.2f× |\n", op->label, median[0], median[1], existing,
                    removed);
        if (op->kind == bench::operation_kind::library) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "%s into a removed destination: %.2f× the floor (goal ≤ 1.00: %s)\n", op->label,
                          removed, removed <= 1.0 ? "met" : "not met");
            verdicts += line;
        }
    }
    std::printf("\n%s", verdicts.c_str());
    unlink(out.c_str());
    return 0;
}
