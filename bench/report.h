// Collects the benchmark's runs and prints the tables: time per file,
// ratios to the floors and peers, peak memory, and the goals.
#pragma once

#include "files.h"
#include "memory.h"
#include "operations.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// "op/group": the name each benchmark is registered under; its twin with the
// CPU caches flushed before each call has COLD_PREFIX in front.
std::string benchmark_key(const operation &op, const file_group &group);
inline constexpr char COLD_PREFIX[] = "cold/";

// Prints the usual console lines and keeps each benchmark's time per file,
// the median when repetitions were asked for.
class collecting_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override;
    // Seconds per file, by benchmark key.
    std::map<std::string, double> seconds_per_file() const;
    // How many times each benchmark ran.
    std::int64_t repetitions() const { return repetitions_seen_; }

  private:
    std::int64_t repetitions_seen_ = 1;
    std::map<std::string, std::vector<double>> repetitions_;
    std::map<std::string, double> medians_;
};

struct memory_sample {
    input_file file;
    std::map<std::string, memory_use> peak; // growth over the baseline, by operation id
};

struct report_input {
    std::vector<file_group> groups;
    std::map<std::string, double> seconds_per_file;
    std::vector<memory_sample> memory;
    std::map<std::string, long> fields_found; // by operation id, over every JPEG input
    std::string setting;                      // machine, cores and load, for the caption
};

void print_report(std::FILE *out, const report_input &in);

} // namespace bench
