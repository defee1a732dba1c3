// Times this library's calls beside the floors and the peer libraries on the
// same files, measures each call's peak memory on the largest files, and
// prints the tables.
//
//   velmora-bench --generated=DIR [--corpus=DIR] [--scratch=DIR] [--no-memory]
//                 [--cold-samples=N] [benchmark flags]
//
// Every figure is taken twice: in a hot loop, and with the CPU caches
// flushed before each call (N calls per run, default 16), timed by hand so
// that the flush stays out of the time.
#include "files.h"
#include "inputs.h"
#include "memory.h"
#include "operations.h"
#include "report.h"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace bench;

struct options {
    std::filesystem::path generated;
    std::filesystem::path corpus;
    std::filesystem::path scratch;
    bool memory = true;
    int cold_samples = 16;
};

// Twice the last-level cache where the system tells its size.
constexpr std::size_t FALLBACK_CACHE_SIZE = 32u << 20;
constexpr std::size_t CACHE_LINE = 64;

std::size_t flush_size()
{
    const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return 2 * (llc > 0 ? static_cast<std::size_t>(llc) : FALLBACK_CACHE_SIZE);
}

// Writes one byte of every cache line of a buffer larger than the caches,
// so that the next call finds none of its code or data there.
class cache_flusher {
  public:
    cache_flusher() : buffer_(flush_size()) {}
    void flush()
    {
        for (std::size_t i = 0; i < buffer_.size(); i += CACHE_LINE)
            ++buffer_[i];
        benchmark::ClobberMemory();
    }

  private:
    std::vector<std::uint8_t> buffer_;
};

// Takes our own flags out of argv, leaving the benchmark library's.
bool parse_options(int &argc, char **argv, options &opts)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view flag, std::filesystem::path &into) {
            if (arg.substr(0, flag.size()) != flag)
                return false;
            into = std::string(arg.substr(flag.size()));
            return true;
        };
        if (value("--generated=", opts.generated) || value("--corpus=", opts.corpus) ||
            value("--scratch=", opts.scratch))
            continue;
        if (arg == "--no-memory") {
            opts.memory = false;
            continue;
        }
        if (arg.substr(0, 15) == "--cold-samples=") {
            opts.cold_samples = std::max(1, std::atoi(argv[i] + 15));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    if (opts.scratch.empty())
        opts.scratch = opts.generated / "scratch";
    return !opts.generated.empty();
}

// What each call gives on each file, from one untimed call: a timed call
// that gives something else failed (a full scratch file system, say), and
// its time is not the operation's. A floor must not fail at all.
bool first_results(benchmark::State &state, const operation &op, const file_group &group,
                   const std::string &dst, std::vector<long> &results)
{
    for (const auto &file : group.files) {
        results.push_back(op.run(file.path.c_str(), dst.c_str()));
        if (results.back() < 0 && op.kind == operation_kind::floor) {
            state.SkipWithError(("cannot " + std::string(op.label) + " " + file.path).c_str());
            return false;
        }
    }
    return true;
}

bool same_result(benchmark::State &state, const operation &op, const input_file &file, long expected,
                 long got)
{
    if (got == expected)
        return true;
    state.SkipWithError((std::string(op.label) + " gave " + std::to_string(got) + " where it first gave " +
                         std::to_string(expected) + " on " + file.path)
                            .c_str());
    return false;
}

void time_group(benchmark::State &state, const operation &op, const file_group &group, const std::string &dst)
{
    std::vector<long> expected;
    if (!first_results(state, op, group, dst, expected))
        return;
    for (auto _ : state) {
        for (std::size_t i = 0; i < group.files.size(); ++i) {
            const long result = op.run(group.files[i].path.c_str(), dst.c_str());
            benchmark::DoNotOptimize(result);
            if (!same_result(state, op, group.files[i], expected[i], result))
                return;
        }
    }
    state.counters["files"] = static_cast<double>(group.files.size());
}

// The same with the caches flushed before each call; only the calls count.
void time_group_cold(benchmark::State &state, const operation &op, const file_group &group,
                     const std::string &dst, cache_flusher &flusher)
{
    std::vector<long> expected;
    if (!first_results(state, op, group, dst, expected))
        return;
    for (auto _ : state) {
        std::chrono::duration<double> spent{0};
        for (std::size_t i = 0; i < group.files.size(); ++i) {
            flusher.flush();
            const auto start = std::chrono::steady_clock::now();
            const long result = op.run(group.files[i].path.c_str(), dst.c_str());
            spent += std::chrono::steady_clock::now() - start;
            benchmark::DoNotOptimize(result);
            if (!same_result(state, op, group.files[i], expected[i], result))
                return;
        }
        state.SetIterationTime(spent.count());
    }
    state.counters["files"] = static_cast<double>(group.files.size());
}

// One benchmark per operation and group, named "op/group"; an iteration runs
// the operation once on every file of the group. Its cold twin, for the
// pictures and the corpus, is "cold/op/group", with at least `cold_samples`
// calls per run.
void register_benchmarks(const std::vector<file_group> &groups, const std::filesystem::path &scratch,
                         int cold_samples, cache_flusher &flusher)
{
    for (const auto &group : groups) {
        for (const auto &op : operations()) {
            const std::string dst = (scratch / (std::string(op.id) + ".out")).string();
            benchmark::RegisterBenchmark(
                benchmark_key(op, group).c_str(),
                [&op, &group, dst](benchmark::State &state) { time_group(state, op, group, dst); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            // The crafted inputs' goals are about work, not memory: a flood
            // takes seconds per call in a peer, too long to take 16 times.
            if (group.crafted)
                continue;
            const auto files = static_cast<int>(group.files.size());
            benchmark::RegisterBenchmark((COLD_PREFIX + benchmark_key(op, group)).c_str(),
                                         [&op, &group, dst, &flusher](benchmark::State &state) {
                                             time_group_cold(state, op, group, dst, flusher);
                                         })
                ->UseManualTime()
                ->Iterations(std::max(1, (cold_samples + files - 1) / files))
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

// The largest JPEG and the largest PNG of the pictures and the corpus.
std::vector<input_file> largest_files(const std::vector<file_group> &groups)
{
    std::vector<input_file> out;
    for (const bool jpeg : {true, false}) {
        const input_file *best = nullptr;
        for (const auto &group : groups)
            if (!group.crafted && group.is_jpeg == jpeg &&
                (best == nullptr || group.largest().size > best->size))
                best = &group.largest();
        if (best != nullptr)
            out.push_back(*best);
    }
    return out;
}

// Leaves out what a probe could not measure, and says so.
std::vector<memory_sample> measure_memory(const std::vector<file_group> &groups, const options &opts,
                                          bool &complete)
{
    const std::string warmup = (opts.generated / WARMUP_PICTURE.name).string();
    const std::string dst = (opts.scratch / "memory-probe.out").string();
    std::vector<memory_sample> samples;
    for (const auto &file : largest_files(groups)) {
        memory_sample sample{file, {}};
        for (const auto &op : operations()) {
            const auto use = measure_peak_memory(op, file.path, dst, warmup);
            if (!use) {
                std::fprintf(stderr, "memory probe of %s on %s failed\n", op.id, file.path.c_str());
                complete = false;
                continue;
            }
            sample.peak[op.id] = *use;
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

// How many of the reported fields each reader finds over every JPEG input.
std::map<std::string, long> count_fields(const std::vector<file_group> &groups)
{
    std::map<std::string, long> found;
    for (const auto &group : groups) {
        if (!group.is_jpeg)
            continue;
        for (const auto &file : group.files) {
            found["exif_read"] += std::max(0L, velmora_report_fields(file.path.c_str()));
            for (const auto &op : operations())
                if (op.kind == operation_kind::peer)
                    found[op.id] += std::max(0L, op.run(file.path.c_str(), nullptr));
        }
    }
    return found;
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0)
            continue;
        std::string value = line.substr(line.find(':') + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return "unknown processor";
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return "unknown cores";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            if (!list.empty())
                list += ',';
            list += std::to_string(cpu);
        }
    return std::to_string(CPU_COUNT(&set)) + " core(s) allowed (" + list + ")";
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    if (!parse_options(argc, argv, opts)) {
        std::fprintf(stderr,
                     "usage: %s --generated=DIR [--corpus=DIR] [--scratch=DIR] [--no-memory] "
                     "[--cold-samples=N] [benchmark flags]\n",
                     argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    prepare_operations();
    std::filesystem::create_directories(opts.scratch);
    report_input in;
    in.groups = collect_groups(opts.generated, opts.corpus);
    if (in.groups.empty()) {
        std::fprintf(stderr, "no input files under %s\n", opts.generated.c_str());
        return 1;
    }
    const std::string load_at_start = load_average();
    warm_cache(in.groups);
    cache_flusher flusher;
    register_benchmarks(in.groups, opts.scratch, opts.cold_samples, flusher);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    in.seconds_per_file = reporter.seconds_per_file();
    bool memory_complete = true;
    if (opts.memory)
        in.memory = measure_memory(in.groups, opts, memory_complete);
    in.fields_found = count_fields(in.groups);
    in.setting =
        cpu_model() + ", " + allowed_cpus() + ", load average " + load_at_start + " at the start and " +
        load_average() + " at the end; warm page cache; real time per file, median of " +
        std::to_string(reporter.repetitions()) + " runs, in a hot loop and with " +
        std::to_string(flush_size() >> 20) + " MiB written before each call to flush the CPU caches (" +
        std::to_string(opts.cold_samples) + "+ calls per run); copies written to " + opts.scratch.string();
    print_report(stdout, in);
    benchmark::Shutdown();
    return memory_complete ? 0 : 1;
}
