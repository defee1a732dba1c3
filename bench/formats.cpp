// The engine's own photo formats (HEIF, AVIF, JPEG XL, WebP, TIFF) file by
// file, each operation beside the floor it is held to:
//   - strip to a fresh file, per mode, against the plain copy of the same
//     file (open, read, write a new file, close): to a descriptor as is, and
//     velmora_scrub_file, which makes its file durable before it takes its
//     name, against the same copy with one fsync;
//   - has-gps and check against opening the file and reading its first 16 KiB;
//   - files per second beside exiftool over the same files.
// The files of each folder are grouped by the format the engine names; those
// it refuses in any mode are counted and left out. Each figure is the best of
// the runs, the operations interleaved run by run, so that a machine shared
// with other work disturbs ours and the floors alike. Prints Markdown.
//
//   velmora-bench-formats [--runs=N] [--scratch=DIR] [--no-exiftool] FOLDER...
//   velmora-bench-formats --dump=DIR FOLDER...      every copy and check, to compare builds
//
// Built with the counting allocator as velmora-bench-formats-memory, it
// prints instead each operation's heap peak on the largest file of each format.
#include "velmora_scrub.h"

#ifdef VELMORA_BENCH_FORMATS_MEMORY
#include "counting_allocator.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t HEAD_SIZE = 16 << 10;
constexpr int DEFAULT_RUNS = 5;
constexpr int MAX_EXIFTOOL_RUNS = 3;
// A file is timed only if it can be copied in all of these. Operation names and table rows are
// built from this list, so a mode added here also needs a name in mode_name.
constexpr int MODES[] = {VELMORA_SCRUB_ALL, VELMORA_SCRUB_GPS, VELMORA_SCRUB_GPS_AND_DEVICE};
// Spelled as velmora_scrub_format returns them. Files of other formats are skipped by gather, and
// the order here is the order of the printed tables.
constexpr std::string_view FORMATS[] = {"heif", "avif", "jxl", "webp", "tiff"};

// One format's files, split by gather after trying each one. A path stands in just one of the two
// lists, and the byte total covers only the files that are timed.
struct sample {
    std::string format;
    std::vector<std::string> files; // those the engine copies in every mode
    std::vector<std::string> refused;
    std::uint64_t bytes = 0;
};

// Filled by parse; main then sets the scratch folder if none was named. A non-empty dump folder
// selects the dump instead of the timings, except in the memory build, which looks at neither it
// nor the number of runs.
struct options {
    int runs = DEFAULT_RUNS;
    std::string scratch; // a private folder made for the run when none is named
    std::string dump;
    bool exiftool = true;
    std::vector<std::string> folders;
};

int open_source(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// O_EXCL refuses a path that exists, so old copies must be removed before each round, and a timed
// copy is sure to create a new file.
int open_fresh(const std::string &path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// Drops what it is given, so that the time of a check holds no cost for storing or formatting
// findings.
int ignore_finding(void *, const velmora_finding *)
{
    return 0;
}

// Every step of an operation fails loudly: a figure of a failed call means nothing.
void require(bool ok, const char *what, const std::string &path)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed on %s\n", what, path.c_str());
        std::exit(1);
    }
}

// Sizes the buffer from fstat and fills it completely; a file that ends early is a failure, an
// empty one is not. Resizing a vector keeps its capacity, so a buffer used again allocates only
// when a larger file comes.
bool read_all(int fd, std::vector<unsigned char> &buffer)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    buffer.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::span<const unsigned char> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One file's step of an operation: its source and a fresh destination path.
using step = std::function<void(const std::string &source, const std::string &destination)>;

// The name is more than a label: print_timings looks the times up by it, and run_memory skips
// names containing "floor" and cuts the "fd " and "file " prefixes off. A renamed operation has to
// be changed there too.
struct operation {
    std::string name;
    step run;
};

// One buffer shared by the plain copies. Once it has grown to the largest file, later copies
// allocate nothing, which keeps the floor low.
std::vector<unsigned char> &floor_buffer()
{
    static std::vector<unsigned char> buffer;
    return buffer;
}

// The conditions run from left to right, so fsync is reached only after a complete write, and only
// when asked for. Opening and closing are part of the timed work, as they are in scrub_fd.
void plain_copy(const std::string &source, const std::string &destination, bool durable)
{
    const int in = open_source(source);
    const int out = open_fresh(destination);
    require(in >= 0 && out >= 0 && read_all(in, floor_buffer()) && write_all(out, floor_buffer()) &&
                (!durable || ::fsync(out) == 0),
            "the plain copy", source);
    ::close(out);
    ::close(in);
}

void head_read(const std::string &source)
{
    unsigned char head[HEAD_SIZE];
    const int in = open_source(source);
    // A file shorter than the head is fine, but an empty one fails. gather has already left empty
    // files out, since it needs at least one byte to tell the format.
    require(in >= 0 && ::pread(in, head, sizeof head, 0) > 0, "the head read", source);
    ::close(in);
}

// Opens and closes both files just as plain_copy does, so that the two times differ only by the
// work between.
void scrub_fd(const std::string &source, const std::string &destination, int mode)
{
    const int in = open_source(source);
    const int out = open_fresh(destination);
    require(in >= 0 && out >= 0 && velmora_scrub_fd(in, out, mode, 0, nullptr) == VELMORA_SCRUB_OK,
            "velmora_scrub_fd", source);
    ::close(out);
    ::close(in);
}

// Hands over the paths instead of descriptors, so opening the files falls inside the engine's call
// and its time.
void scrub_file(const std::string &source, const std::string &destination, int mode)
{
    require(velmora_scrub_file(source.c_str(), destination.c_str(), mode, 0, nullptr) == VELMORA_SCRUB_OK,
            "velmora_scrub_file", source);
}

// Only the status matters here; whether the file holds a position is not looked at.
void has_gps(const std::string &source)
{
    const int in = open_source(source);
    int answer = 0;
    require(in >= 0 && velmora_scrub_has_gps_fd(in, &answer, nullptr) == VELMORA_SCRUB_OK,
            "velmora_scrub_has_gps_fd", source);
    ::close(in);
}

void check(const std::string &source)
{
    const int in = open_source(source);
    require(in >= 0 && velmora_scrub_check_fd(in, ignore_finding, nullptr, nullptr) == VELMORA_SCRUB_OK,
            "velmora_scrub_check_fd", source);
    ::close(in);
}

// These names become part of the operation names and must match the keys that run_memory prints.
// Any value other than the first two modes is named "gps-device".
std::string mode_name(int mode)
{
    return mode == VELMORA_SCRUB_ALL ? "all" : mode == VELMORA_SCRUB_GPS ? "gps" : "gps-device";
}

// Builds the list in the order each run follows: the floors, then both kinds of strip per mode,
// then the two calls that write nothing. The reading steps ignore the destination they are passed.
std::vector<operation> operations()
{
    std::vector<operation> ops;
    ops.push_back({"copy floor", [](auto &s, auto &d) { plain_copy(s, d, false); }});
    ops.push_back({"copy + fsync floor", [](auto &s, auto &d) { plain_copy(s, d, true); }});
    ops.push_back({"head floor", [](auto &s, auto &) { head_read(s); }});
    for (const int mode : MODES) {
        // The mode is captured by value because the step outlives this loop.
        ops.push_back({"fd " + mode_name(mode), [mode](auto &s, auto &d) { scrub_fd(s, d, mode); }});
        ops.push_back({"file " + mode_name(mode), [mode](auto &s, auto &d) { scrub_file(s, d, mode); }});
    }
    ops.push_back({"has-gps", [](auto &s, auto &) { has_gps(s); }});
    ops.push_back({"check", [](auto &s, auto &) { check(s); }});
    return ops;
}

// Tries in advance what the timed steps will do, has-gps and check included. Those steps go
// through require, which ends the program on a failure, so a single refused file in the sample
// would stop the whole run.
bool copies_in_every_mode(const std::string &path, const std::string &scratch)
{
    for (const int mode : MODES) {
        const int in = open_source(path);
        // The same probe file serves each mode and each path, so it is truncated here; open_fresh
        // would refuse it from the second copy on.
        const int out = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const int status = in >= 0 && out >= 0 ? velmora_scrub_fd(in, out, mode, 0, nullptr) : -1;
        ::close(out);
        ::close(in);
        if (status != VELMORA_SCRUB_OK)
            return false;
    }
    int answer = 0;
    const int in = open_source(path);
    const bool answered = velmora_scrub_has_gps_fd(in, &answer, nullptr) == VELMORA_SCRUB_OK &&
                          velmora_scrub_check_fd(in, ignore_finding, nullptr, nullptr) == VELMORA_SCRUB_OK;
    ::close(in);
    return answered;
}

// Sorts the files under the given folders by the format found in their first bytes, not by their
// extension, and tries each one before listing it. The scratch folder must exist already, because
// the trial copies are written there.
std::map<std::string, sample> gather(const options &opts)
{
    std::map<std::string, sample> samples;
    std::vector<std::string> paths;
    for (const std::string &folder : opts.folders)
        for (const auto &entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                paths.push_back(entry.path().string());
    // Sorted over all folders together, so that the order of the files does not depend on how the
    // file system lists them.
    std::sort(paths.begin(), paths.end());
    const std::string probe = opts.scratch + "/probe";
    for (const std::string &path : paths) {
        unsigned char head[VELMORA_SCRUB_SIGNATURE_SIZE] = {};
        const int fd = open_source(path);
        const ssize_t n = fd >= 0 ? ::pread(fd, head, sizeof head, 0) : -1;
        ::close(fd);
        // The test for n > 0 keeps a failed read's -1 from being turned into a huge size. A file
        // shorter than the signature is judged by the bytes it has.
        const char *name = n > 0 ? velmora_scrub_format(head, static_cast<std::size_t>(n)) : nullptr;
        if (name == nullptr || std::find(std::begin(FORMATS), std::end(FORMATS), name) == std::end(FORMATS))
            continue;
        // This creates the entry even if the file is then refused, so a format can be present with
        // no usable files. run_timings and run_memory test for that before dividing by the count
        // or picking a largest file.
        sample &s = samples[name];
        s.format = name;
        if (copies_in_every_mode(path, probe)) {
            s.files.push_back(path);
            s.bytes += fs::file_size(path);
        } else {
            s.refused.push_back(path);
        }
    }
    ::unlink(probe.c_str());
    return samples;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Needs at least one value, which parse ensures by refusing fewer than one run. Other load on the
// machine can only add time, so the smallest figure is the least disturbed.
double best(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

// A path that does not exist is passed over silently, so this may also run before the first copies
// are made.
void remove_copies(const std::vector<std::string> &destinations)
{
    for (const std::string &d : destinations)
        ::unlink(d.c_str());
}

// Microseconds per file of each operation, the best of the runs.
std::map<std::string, double> time_operations(const sample &s, const options &opts)
{
    std::vector<std::string> destinations;
    for (std::size_t i = 0; i < s.files.size(); ++i)
        destinations.push_back(opts.scratch + "/copy" + std::to_string(i));
    const std::vector<operation> ops = operations();
    std::map<std::string, std::vector<double>> times;
    for (int run = 0; run < opts.runs; ++run) {
        // Each run goes through all operations once, so a slow spell hits neighbouring operations
        // alike instead of all runs of one.
        for (const operation &op : ops) {
            // Done before the clock starts, so removal is not timed. The copies of the previous
            // operation have to go because open_fresh refuses existing files.
            remove_copies(destinations);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < s.files.size(); ++i)
                op.run(s.files[i], destinations[i]);
            // The mean over the sample for this run: 0.02 s for 40 files gives 500 µs per file.
            times[op.name].push_back(seconds_since(start) * 1e6 / static_cast<double>(s.files.size()));
        }
    }
    remove_copies(destinations);
    std::map<std::string, double> result;
    for (const auto &[name, values] : times)
        result[name] = best(values);
    return result;
}

// Inside single quotes the shell leaves everything else as it is, so only the quote itself needs
// care. It closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A small file of the benchmark's own, private from the start.
void write_text(const std::string &path, const std::string &text)
{
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    require(out >= 0 && write_all(out, {reinterpret_cast<const unsigned char *>(text.data()), text.size()}),
            "writing", path);
    ::close(out);
}

// Files per second of one exiftool process over the sample; 0 when it fails.
double exiftool_rate(const sample &s, const options &opts, const std::string &arguments, bool writes)
{
    // The paths go into a file, one per line, which exiftool reads through -@. The command thus
    // stays short however many files there are.
    const std::string list = opts.scratch + "/exiftool-files";
    std::string names;
    for (const std::string &f : s.files)
        names += f + '\n';
    write_text(list, names);
    const std::string outputs = opts.scratch + "/exiftool-out";
    std::vector<double> times;
    for (int run = 0; run < std::min(opts.runs, MAX_EXIFTOOL_RUNS); ++run) {
        // Emptied before each run and outside the clock, since exiftool does not write over files
        // that already exist under -o.
        fs::remove_all(outputs);
        fs::create_directories(outputs);
        // The slash at the end makes exiftool take the name as a folder and keep each file's own
        // name within it.
        const std::string into = writes ? " -o " + shell_quoted(outputs + "/") : std::string();
        const std::string command =
            "exiftool -q -q " + arguments + into + " -@ " + shell_quoted(list) + " >/dev/null 2>&1";
        const auto start = std::chrono::steady_clock::now();
        // The measured time includes starting the shell and exiftool, a cost that is spread over
        // the files of the sample.
        const int status = std::system(command.c_str());
        times.push_back(seconds_since(start));
        // A shell that cannot run exiftool exits 127 at once: no rate.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
            return 0;
    }
    fs::remove_all(outputs);
    fs::remove(list);
    // With 30 files and a best run of 1.5 s, this gives 20 files per second.
    return static_cast<double>(s.files.size()) / best(times);
}

std::string ratio_cell(double ours, double floor, double goal)
{
    char text[64];
    const double ratio = ours / floor;
    // The verdict uses the unrounded ratio, so 1.004 against a goal of 1.0 prints as 1.00× and
    // still reads "not met".
    std::snprintf(text, sizeof text, "%.2f× (goal ≤ %.1f×%s)", ratio, goal,
                  ratio <= goal ? ", met" : ", not met");
    return text;
}

// The times are fetched with at(), which throws on an unknown name, so the names put together here
// must be those that operations() gives.
void print_timings(const sample &s, const std::map<std::string, double> &t)
{
    std::printf("\n### %s: %zu files, %.1f MiB", s.format.c_str(), s.files.size(),
                static_cast<double>(s.bytes) / (1 << 20));
    if (!s.refused.empty())
        std::printf(" (%zu more refused in some mode, left out)", s.refused.size());
    std::printf("\n\n| operation | ours µs/file | floor µs/file | ours / floor |\n|---|---|---|---|\n");
    for (const int mode : MODES) {
        const std::string fd = "fd " + mode_name(mode);
        std::printf("| strip %s to a descriptor | %.1f | %.1f (copy) | %s |\n", mode_name(mode).c_str(),
                    t.at(fd), t.at("copy floor"), ratio_cell(t.at(fd), t.at("copy floor"), 1.0).c_str());
    }
    for (const int mode : MODES) {
        const std::string file = "file " + mode_name(mode);
        std::printf("| strip %s to a new file | %.1f | %.1f (copy + fsync) | %s |\n", mode_name(mode).c_str(),
                    t.at(file), t.at("copy + fsync floor"),
                    ratio_cell(t.at(file), t.at("copy + fsync floor"), 1.0).c_str());
    }
    std::printf("| has-gps | %.1f | %.1f (open + 16 KiB) | %s |\n", t.at("has-gps"), t.at("head floor"),
                ratio_cell(t.at("has-gps"), t.at("head floor"), 1.5).c_str());
    // The check has no goal, so its plain ratio is printed without a verdict.
    std::printf("| check | %.1f | %.1f (open + 16 KiB) | %.2f× |\n", t.at("check"), t.at("head floor"),
                t.at("check") / t.at("head floor"));
}

// Prints a section per format as soon as it is timed, and keeps the rows of the files-per-second
// table until the end, since that table covers all formats. The memory build calls neither this
// nor run_dump, hence the attribute.
[[maybe_unused]] int run_timings(const options &opts)
{
    const std::map<std::string, sample> samples = gather(opts);
    std::printf("Best of %d runs per figure; copies written to %s\n", opts.runs, opts.scratch.c_str());
    std::vector<std::string> rates;
    // Goes through the fixed list instead of the map, whose order would be alphabetical.
    for (const std::string_view name : FORMATS) {
        const auto found = samples.find(std::string(name));
        if (found == samples.end() || found->second.files.empty())
            continue;
        const sample &s = found->second;
        const auto t = time_operations(s, opts);
        print_timings(s, t);
        char row[256];
        // A rate of 0 means that exiftool could not be run; when it was switched off, the row
        // shows a dash instead.
        const double read = opts.exiftool ? exiftool_rate(s, opts, "-a -G1 -n -ee", false) : 0;
        const double strip = opts.exiftool ? exiftool_rate(s, opts, "-all=", true) : 0;
        // Turns microseconds per file into files per second: 250 µs gives 4000.
        std::snprintf(row, sizeof row, "| %s | %zu | %.0f | %.0f | %.0f | %s | %s |", s.format.c_str(),
                      s.files.size(), 1e6 / t.at("file all"), 1e6 / t.at("has-gps"), 1e6 / t.at("check"),
                      opts.exiftool ? std::to_string(static_cast<long>(read)).c_str() : "—",
                      opts.exiftool ? std::to_string(static_cast<long>(strip)).c_str() : "—");
        rates.push_back(row);
    }
    std::printf("\n### Files per second, one thread (exiftool: one process over the same files)\n\n"
                "| format | files | strip all to a new file | has-gps | check | exiftool -a -G1 -n -ee | "
                "exiftool -all= -o |\n|---|---|---|---|---|---|---|\n");
    for (const std::string &row : rates)
        std::printf("%s\n", row.c_str());
    return 0;
}

// Every copy in every mode, the copy without the orientation too, and every
// check's findings, under DIR/<format>/, for comparing two builds.
[[maybe_unused]] int run_dump(const options &opts)
{
    const std::map<std::string, sample> samples = gather(opts);
    struct variant {
        std::string name;
        int mode;
        unsigned flags;
    };
    // The name becomes the folder of the copies, so it must be unique. The first two entries share
    // a mode and differ only in the flag.
    const variant variants[] = {{"all", VELMORA_SCRUB_ALL, 0},
                                {"all-no-orientation", VELMORA_SCRUB_ALL, VELMORA_SCRUB_DROP_ORIENTATION},
                                {"gps", VELMORA_SCRUB_GPS, 0},
                                {"gps-device", VELMORA_SCRUB_GPS_AND_DEVICE, 0}};
    std::size_t written = 0;
    for (const auto &[name, s] : samples) {
        // Refused files are dumped as well, so the set of files written about does not depend on
        // which of them this build accepts.
        std::vector<std::string> all = s.files;
        all.insert(all.end(), s.refused.begin(), s.refused.end());
        for (const std::string &path : all) {
            const std::string base = fs::path(path).filename().string();
            for (const variant &v : variants) {
                // The folders are created when needed and not emptied first, so copies from an
                // earlier dump into the same place may still be there.
                const fs::path folder = fs::path(opts.dump) / name / v.name;
                fs::create_directories(folder);
                const std::string out = (folder / base).string();
                const int status = velmora_scrub_file(path.c_str(), out.c_str(), v.mode,
                                                      v.flags | VELMORA_SCRUB_REPLACE, nullptr);
                // Written whatever the result, so that a refusal can be compared between builds
                // just like a copy.
                write_text((folder / (base + ".status")).string(), std::to_string(status) + '\n');
                ++written;
            }
            const fs::path folder = fs::path(opts.dump) / name / "check";
            fs::create_directories(folder);
            std::string findings;
            // Captures nothing and reaches the string through the context pointer. Each finding
            // becomes one line with its kind, place, offset and value.
            const auto each = [](void *context, const velmora_finding *f) {
                *static_cast<std::string *>(context) += std::to_string(f->kind) + ' ' + f->where + ' ' +
                                                        std::to_string(f->offset) + ' ' + f->value + '\n';
                return 0;
            };
            const int in = open_source(path);
            // Starts at a value of its own, so that a call which leaves the answer unset shows up
            // as -1 in the text.
            int answer = -1;
            const int gps = velmora_scrub_has_gps_fd(in, &answer, nullptr);
            const int inspected = velmora_scrub_inspect_fd(in, each, &findings, nullptr);
            ::close(in);
            write_text((folder / (base + ".txt")).string(), findings + "status " + std::to_string(inspected) +
                                                                " has-gps " + std::to_string(gps) + ' ' +
                                                                std::to_string(answer) + '\n');
        }
    }
    std::printf("%zu copies under %s\n", written, opts.dump.c_str());
    return 0;
}

#ifdef VELMORA_BENCH_FORMATS_MEMORY
// The heap peak of one call, past its first, on `path`, in KiB.
double heap_peak_kib(const operation &op, const std::string &path, const std::string &destination)
{
    ::unlink(destination.c_str());
    op.run(path, destination); // the first call's one-time costs stay out
    ::unlink(destination.c_str());
    // Taken after the first call, so that memory the engine or the library keeps from it belongs
    // to the baseline. With 200 KiB in use here and a peak of 260 KiB, the result is 60 KiB.
    const std::size_t before = bench::heap_in_use();
    bench::reset_heap_peak();
    op.run(path, destination);
    ::unlink(destination.c_str());
    return static_cast<double>(bench::heap_peak() - before) / 1024;
}

// The heap peak of each operation on the largest file of each format, in a
// process that runs nothing else; a strip's is the larger of its two calls.
int run_memory(const options &opts)
{
    const std::map<std::string, sample> samples = gather(opts);
    std::printf(
        "| format | largest file (KiB) | strip all | strip gps | strip gps-device | has-gps | check |\n"
        "|---|---|---|---|---|---|---|\n");
    const std::string destination = opts.scratch + "/memory-copy";
    for (const std::string_view name : FORMATS) {
        const auto found = samples.find(std::string(name));
        if (found == samples.end() || found->second.files.empty())
            continue;
        const sample &s = found->second;
        // Refused files are not considered. Among files of equal size the first in path order is
        // taken.
        const auto largest = *std::max_element(s.files.begin(), s.files.end(), [](auto &a, auto &b) {
            return fs::file_size(a) < fs::file_size(b);
        });
        const double kib = static_cast<double>(fs::file_size(largest)) / 1024;
        std::map<std::string, double> peaks;
        for (const operation &op : operations()) {
            if (op.name.find("floor") != std::string::npos)
                continue;
            // Drops the prefix so that both calls of a mode share a key: "fd gps" and "file gps"
            // become "gps", while "has-gps" has no such prefix and stays whole.
            const std::string key = op.name.starts_with("fd ") || op.name.starts_with("file ")
                                        ? op.name.substr(op.name.find(' ') + 1)
                                        : op.name;
            // A key seen for the first time starts at 0, so the first peak is taken as it is and
            // the second replaces it only if larger.
            peaks[key] = std::max(peaks[key], heap_peak_kib(op, largest, destination));
        }
        std::printf("| %s | %.0f |", s.format.c_str(), kib);
        for (const char *key : {"all", "gps", "gps-device", "has-gps", "check"})
            std::printf(" %.0f KiB (%.2f×) |", peaks[key], peaks[key] / kib);
        std::printf("\n");
    }
    return 0;
}
#endif

// False leads to the usage text: for an unknown option, for no folder, and for a run count below
// 1, which is also what atoi makes of text that is no number. An option given twice keeps its last
// value.
bool parse(int argc, char **argv, options &opts)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--runs="))
            opts.runs = std::atoi(argv[i] + 7);
        else if (arg.starts_with("--scratch="))
            opts.scratch = std::string(arg.substr(10));
        else if (arg.starts_with("--dump="))
            opts.dump = std::string(arg.substr(7));
        else if (arg == "--no-exiftool")
            opts.exiftool = false;
        else if (arg.starts_with("--"))
            return false;
        else
            opts.folders.emplace_back(arg);
    }
    return opts.runs > 0 && !opts.folders.empty();
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    if (!parse(argc, argv, opts)) {
        std::fprintf(stderr, "usage: %s [--runs=N] [--scratch=DIR] [--no-exiftool] [--dump=DIR] FOLDER...\n",
                     argv[0]);
        return 2;
    }
    // Remembered now because the path is filled in below, and the end of the run must still tell a
    // folder made here from one that was named.
    const bool own_scratch = opts.scratch.empty();
    if (own_scratch) {
        // Prefers /dev/shm, which is held in memory on Linux, so that a disk's speed weighs less
        // on the copies; otherwise the system's temporary folder is used.
        std::string pattern =
            (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string()) +
            "/velmora-formats.XXXXXX";
        // mkdtemp replaces the X's in place and creates the folder for this user alone, so the
        // string must be writable and holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        opts.scratch = pattern;
    } else {
        fs::create_directories(opts.scratch);
    }
#ifdef VELMORA_BENCH_FORMATS_MEMORY
    const int status = run_memory(opts);
#else
    const int status = opts.dump.empty() ? run_timings(opts) : run_dump(opts);
#endif
    // A folder named on the command line stays, along with whatever else it holds.
    if (own_scratch)
        fs::remove_all(opts.scratch);
    return status;
}
