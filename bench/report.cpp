/*
 * Turns timings and memory samples into Markdown tables: times per file, ratios between
 * operations, peak memory, and goals with a verdict each. collecting_reporter reduces benchmark
 * runs to seconds per file under a name; print_report works from a finished report_input, which it
 * only reads. The time tables and goals go through time_of and ratio_of, where a missing
 * measurement is an empty optional: it shows as a dash and takes no part in a goal. Each goal
 * keeps its largest figure in a worst and holds it against a fixed limit.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

namespace bench {

namespace {

// The name that Google Benchmark gives its median aggregate; ReportRuns picks that aggregate out
// by it.
constexpr char MEDIAN[] = "median";
constexpr double KIB = 1024.0;

// op has to equal an id in the operations table, because time_of builds its lookup key from it;
// short_name only appears in headings.
struct named {
    const char *op;
    const char *short_name;
};

// The ratio table sets each reading call beside the reads and the peers, and
// each strip beside the copies.
constexpr named READERS[] = {{"exif_read", "read"}, {"exif_has_gps", "has_gps"}};
constexpr named READ_REFERENCES[] = {
    {"read_whole", "whole file"}, {"read_head", "128 KiB"}, {"libexif", "libexif"}, {"exiv2", "exiv2"}};
constexpr named STRIPPERS[] = {
    {"exif_strip_all", "strip 0"}, {"exif_strip_gps", "strip 1"}, {"exif_strip_device", "strip 2"}};
constexpr named COPY_REFERENCES[] = {{"copy_plain", "copy"}, {"copy_kernel", "kernel copy"}};

struct comparison {
    const char *op;
    const char *reference;
    std::string heading;
};

// Pairs each call with each of its references, calls outermost: 2 × 4 reading columns, then 3 × 2
// copy columns, 14 in all. print_ratios leaves out the pairs that were not measured.
std::vector<comparison> ratio_columns()
{
    std::vector<comparison> out;
    auto add = [&out](std::span<const named> calls, std::span<const named> references) {
        for (const auto &call : calls)
            for (const auto &ref : references)
                out.push_back({call.op, ref.op, std::string(call.short_name) + " ÷ " + ref.short_name});
    };
    add(READERS, READ_REFERENCES);
    add(STRIPPERS, COPY_REFERENCES);
    return out;
}

// An array even for a single call, because ratio_goal takes its calls as a span.
constexpr const char *EXIF_READ[] = {"exif_read"};
constexpr const char *READING_CALLS[] = {"exif_read", "exif_has_gps"};
constexpr const char *STRIP_CALLS[] = {"exif_strip_all", "exif_strip_gps", "exif_strip_device"};
constexpr const char *LIBRARY_CALLS[] = {"exif_read", "exif_has_gps", "exif_strip_all", "exif_strip_gps",
                                         "exif_strip_device"};

// A bound on the worst ratio over the groups whose mean file size is at
// least `from_size`.
struct ratio_goal {
    const char *area;
    const char *text;
    // Only a view, so it has to point at an array that outlives the goal, such as the constants
    // above.
    std::span<const char *const> ops;
    const char *reference;
    // Inclusive: a worst ratio equal to the limit still meets the goal.
    double limit;
    bool jpeg_only;
    double from_size;
};

// Decimal, and compared with mean sizes in bytes; the memory figures use the binary KIB instead.
constexpr double MEGABYTE = 1e6;

// Each text spells out its own limit in words, so a changed limit needs a changed text. The calls
// and references are ids from the operations table; a misspelt one would leave its goal "not
// measured".
constexpr ratio_goal RATIO_GOALS[] = {
    {"read cost", "parsing and JSON add at most 5% to reading the whole file (open, fstat, read)", EXIF_READ,
     "read_whole", 1.05, false, 0},
    {"peers", "exif_read, exif_has_gps at most 0.3× libexif on every JPEG group", READING_CALLS, "libexif",
     0.3, true, 0},
    {"peers", "exif_read, exif_has_gps at most 0.15× exiv2 on every JPEG group", READING_CALLS, "exiv2", 0.15,
     true, 0},
    {"copy floor",
     "exif_strip, every mode, every group, at most 1.0× the plain copy of the same file (open, fstat, read, "
     "open with truncation, write)",
     STRIP_CALLS, "copy_plain", 1.0, false, 0},
    {"copy floor",
     "exif_strip, every mode, at most 1.05× the kernel copy (copy_file_range, else sendfile) on groups of 1 "
     "MB "
     "and more",
     STRIP_CALLS, "copy_kernel", 1.05, false, MEGABYTE},
};

// Indexed by the cold flag, false being 0 and true 1, so the order of the two texts matters.
constexpr const char *CACHE_STATES[] = {"hot CPU cache", "CPU cache flushed before each call"};

// exif_read and exif_has_gps count as flat when the slowest JPEG group
// takes at most this many times the fastest.
constexpr double FLAT_LIMIT = 2.0;
// This limit and the next are in KiB, to match the values after kib(), and are repeated in the
// goal texts of print_memory_goals.
constexpr double MEMORY_OVER_FILE_LIMIT_KIB = 128;
constexpr double MEMORY_LIMIT_KIB = 256;
// A costly EXIF segment against an ordinary one of the same length, and a
// flood against reading the file.
constexpr double COSTLY_EXIF_LIMIT = 10.0;
constexpr double FLOOD_LIMIT = 5.0;
constexpr char COSTLY_INPUT[] = "costly input";

// The pattern has to contain exactly one conversion, for a double. Text beyond 63 bytes would be
// cut.
std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string time_text(double seconds)
{
    if (seconds < 1e-3)
        return format("%.1f µs", seconds * 1e6);
    if (seconds < 1)
        return format("%.2f ms", seconds * 1e3);
    return format("%.2f s", seconds);
}

// Two decimals below 10 and none from there on: 1.05 stays "1.05×", while 23.4 becomes "23×".
std::string ratio_text(double ratio)
{
    return format(ratio < 10 ? "%.2f×" : "%.0f×", ratio);
}

// A figure checked against its bound, with one more digit where two would
// hide on which side of the bound it lies.
std::string bound_ratio_text(double ratio, double limit)
{
    // Against a limit of 1.05, a ratio of 1.052 would print as "1.05×" and look as if it met the
    // goal, so it becomes "1.052×". A ratio exactly at the limit keeps the short form.
    const std::string text = ratio_text(ratio);
    return ratio != limit && text == ratio_text(limit) ? format("%.3f×", ratio) : text;
}

std::optional<double> time_of(const report_input &in, const char *op, const file_group &group,
                              bool cold = false)
{
    // The key is the operation's id, a slash and the group's id, with COLD_PREFIX in front for the
    // flushed runs. It has to stay in step with benchmark_key.
    const auto it = in.seconds_per_file.find((cold ? COLD_PREFIX : "") + std::string(op) + "/" + group.id);
    if (it == in.seconds_per_file.end())
        return std::nullopt;
    return it->second;
}

// Both times come from the same group and the same cache state, so the ratio compares like with
// like. A reference time of zero counts as missing, which avoids a division by zero.
std::optional<double> ratio_of(const report_input &in, const char *op, const char *reference,
                               const file_group &group, bool cold = false)
{
    const auto a = time_of(in, op, group, cold);
    const auto b = time_of(in, reference, group, cold);
    if (!a || !b || *b <= 0)
        return std::nullopt;
    return *a / *b;
}

// Looks at the hot timings only, so the hot and cold tables get the same columns; a time missing
// only from the cold runs shows there as a dash.
bool has_column(const report_input &in, const char *op)
{
    return std::any_of(in.groups.begin(), in.groups.end(),
                       [&](const file_group &g) { return time_of(in, op, g).has_value(); });
}

void print_row(std::FILE *out, const std::vector<std::string> &cells)
{
    std::fputs("|", out);
    for (const auto &c : cells)
        std::fprintf(out, " %s |", c.c_str());
    std::fputs("\n", out);
}

// The first column holds names; the others numbers, aligned right unless
// `text_columns`.
void print_header(std::FILE *out, const std::vector<std::string> &headings, bool text_columns = false)
{
    print_row(out, headings);
    std::fputs("|---|", out);
    // Starts at 1 because the separator for the first column is already written; the separator row
    // needs as many cells as the headings.
    for (std::size_t i = 1; i < headings.size(); ++i)
        std::fputs(text_columns ? "---|" : "---:|", out);
    std::fputs("\n", out);
}

// Expects at least one file in the group, since the count is the divisor.
double mean_size(const file_group &group)
{
    return static_cast<double>(group.total_size()) / static_cast<double>(group.files.size());
}

void print_times(std::FILE *out, const report_input &in, bool cold)
{
    // Columns are settled before any row is printed, so every row has the same cells in the same
    // order; operations without timings, such as peers that were not built in, get no column.
    std::vector<const operation *> columns;
    for (const auto &op : operations())
        if (has_column(in, op.id))
            columns.push_back(&op);
    std::vector<std::string> headings = {std::string("time per file, ") + CACHE_STATES[cold], "files",
                                         "mean size"};
    for (const auto *op : columns)
        headings.push_back(op->label);
    print_header(out, headings);
    for (const auto &group : in.groups) {
        std::vector<std::string> cells = {group.label, std::to_string(group.files.size()),
                                          size_text(mean_size(group))};
        for (const auto *op : columns) {
            const auto t = time_of(in, op->id, group, cold);
            cells.push_back(t ? time_text(*t) : "–");
        }
        print_row(out, cells);
    }
}

void print_ratios(std::FILE *out, const report_input &in, bool cold)
{
    std::vector<comparison> columns;
    // The temporary list lives until the loop ends, so its headings can be moved out instead of
    // copied.
    for (auto &c : ratio_columns())
        if (has_column(in, c.op) && has_column(in, c.reference))
            columns.push_back(std::move(c));
    std::vector<std::string> headings = {std::string("ratio, ") + CACHE_STATES[cold]};
    for (const auto &c : columns)
        headings.push_back(c.heading);
    print_header(out, headings);
    for (const auto &group : in.groups) {
        std::vector<std::string> cells = {group.label};
        for (const auto &c : columns) {
            const auto r = ratio_of(in, c.op, c.reference, group, cold);
            cells.push_back(r ? ratio_text(*r) : "–");
        }
        print_row(out, cells);
    }
}

double kib(double bytes)
{
    return bytes / KIB;
}

std::string file_name(const input_file &file)
{
    return std::filesystem::path(file.path).filename().string();
}

// Gives each sample file three columns and each operation a row, whether measured or not; the
// three cells of a missing measurement are dashes, which keeps the columns aligned.
void print_memory(std::FILE *out, const report_input &in)
{
    std::vector<std::string> headings = {"peak memory per call, KiB over baseline"};
    for (const auto &sample : in.memory) {
        const std::string name =
            file_name(sample.file) + " (" + size_text(static_cast<double>(sample.file.size)) + ")";
        headings.push_back(name + ": heap");
        headings.push_back("heap beyond file size");
        headings.push_back("resident set");
    }
    print_header(out, headings);
    for (const auto &op : operations()) {
        std::vector<std::string> cells = {op.label};
        for (const auto &sample : in.memory) {
            const auto it = sample.peak.find(op.id);
            const bool known = it != sample.peak.end();
            const auto heap = known ? static_cast<double>(it->second.heap_bytes) : 0.0;
            cells.push_back(known ? format("%.1f", kib(heap)) : "–");
            // Negative when the call holds less heap than the file is long: a peak of 64 KiB on a
            // file of 1024 KiB gives -960.0.
            cells.push_back(known ? format("%.1f", kib(heap - static_cast<double>(sample.file.size))) : "–");
            // Already in KiB, unlike the heap figure, so it is printed without conversion.
            cells.push_back(known ? std::to_string(it->second.resident_kib) : "–");
        }
        print_row(out, cells);
    }
}

// Keeps the largest value offered and the place it came from.
struct worst {
    double value = 0;
    std::string where;
    bool known = false;

    void consider(double v, const std::string &at)
    {
        // The known flag lets the first value in even when it is negative, as heap minus file size
        // can be; comparing with the initial 0 alone would drop it. Of equal values the first
        // stays.
        if (!known || v > value) {
            value = v;
            where = at;
            known = true;
        }
    }
};

void print_goal(std::FILE *out, const char *area, const std::string &text, const worst &w,
                const std::string &measured, bool met)
{
    // The known test comes first because callers work out met from the initial 0 when nothing was
    // considered, and 0 is within the limits; without it an unmeasured goal would read "met".
    const std::string verdict = !w.known ? "not measured" : met ? "met" : "not met";
    print_row(out, {area, text, w.known ? measured + " (" + w.where + ")" : "–", verdict});
}

void print_ratio_goals(std::FILE *out, const report_input &in)
{
    for (const auto &goal : RATIO_GOALS) {
        // Each goal is judged once per cache state, so the five goals print ten rows.
        for (const bool cold : {false, true}) {
            worst w;
            for (const auto &group : in.groups) {
                // Crafted groups have goals of their own in print_crafted_goals and would distort
                // these. The mean size is compared in bytes, and a from_size of 0 lets groups of
                // every size through.
                if (group.crafted || (goal.jpeg_only && !group.is_jpeg) || mean_size(group) < goal.from_size)
                    continue;
                for (const char *op : goal.ops)
                    if (const auto r = ratio_of(in, op, goal.reference, group, cold))
                        w.consider(*r, std::string(op) + ", " + group.label);
            }
            print_goal(out, goal.area, std::string(goal.text) + "; " + CACHE_STATES[cold], w,
                       "worst " + bound_ratio_text(w.value, goal.limit), w.value <= goal.limit);
        }
    }
}

// For each reading call, divides the slowest JPEG group's time by the fastest's, and reports the
// larger of the two results. With 25 µs and 40 µs the ratio is 1.6, within the limit of 2.
void print_flat_goal(std::FILE *out, const report_input &in)
{
    worst w;
    for (const char *op : READING_CALLS) {
        std::optional<double> fastest, slowest;
        std::string fastest_at, slowest_at;
        for (const auto &group : in.groups) {
            // Groups that are crafted or not JPEG get an empty time here and are skipped like
            // unmeasured ones.
            const auto t = group.is_jpeg && !group.crafted ? time_of(in, op, group) : std::nullopt;
            if (!t)
                continue;
            if (!fastest || *t < *fastest) {
                fastest = t;
                fastest_at = group.label;
            }
            if (!slowest || *t > *slowest) {
                slowest = t;
                slowest_at = group.label;
            }
        }
        // The first time found sets both fastest and slowest, so testing fastest is enough before
        // reading both. A call with a single measured group gives a ratio of 1.
        if (fastest && *fastest > 0)
            w.consider(*slowest / *fastest, std::string(op) + ", " + slowest_at + " over " + fastest_at);
    }
    print_goal(
        out, "read cost",
        "exif_read, exif_has_gps flat in the file's size (slowest JPEG group ≤ 2× fastest); hot CPU cache", w,
        bound_ratio_text(w.value, FLAT_LIMIT), w.value <= FLAT_LIMIT);
}

// Returns the first group with this role, or null; without one the costly EXIF goal stays "not
// measured".
const file_group *ordinary_peer(const report_input &in)
{
    for (const auto &group : in.groups)
        if (group.crafted == crafted_role::ordinary_peer)
            return &group;
    return nullptr;
}

// Every call on every costly EXIF file against the same call on the
// ordinary file; every call on a flood against reading that file whole.
void print_crafted_goals(std::FILE *out, const report_input &in)
{
    worst costly, flood;
    const file_group *peer = ordinary_peer(in);
    for (const auto &group : in.groups) {
        for (const char *op : LIBRARY_CALLS) {
            // Uses the hot timings only, as both goal texts say.
            const auto t = time_of(in, op, group);
            if (!t)
                continue;
            const std::string where = std::string(op) + ", " + group.label;
            if (group.crafted == crafted_role::costly_exif && peer != nullptr) {
                // The reference is the same call on the peer group, so a call that is slow on
                // ordinary files too is not blamed on the crafted one: 300 µs against 50 µs gives
                // 6, under the limit of 10.
                if (const auto ordinary = time_of(in, op, *peer); ordinary && *ordinary > 0)
                    costly.consider(*t / *ordinary, where);
            } else if (group.crafted == crafted_role::flood) {
                // Here the reference is a different operation on the same group, which ties the
                // limit to the flood file's own size.
                if (const auto read = time_of(in, "read_whole", group); read && *read > 0)
                    flood.consider(*t / *read, where);
            }
        }
    }
    print_goal(
        out, COSTLY_INPUT,
        "every call on the costliest EXIF segments (each shape at the largest count one segment holds) at "
        "most 10× the same call on an ordinary file of the same size; hot CPU cache",
        costly, "worst " + bound_ratio_text(costly.value, COSTLY_EXIF_LIMIT),
        costly.value <= COSTLY_EXIF_LIMIT);
    print_goal(
        out, COSTLY_INPUT,
        "every call on a flood of tiny pieces (64 MiB of 4-byte COM segments, a PNG of empty chunks) at most "
        "5× reading the same file whole; hot CPU cache",
        flood, "worst " + bound_ratio_text(flood.value, FLOOD_LIMIT), flood.value <= FLOOD_LIMIT);
}

void print_memory_goals(std::FILE *out, const report_input &in)
{
    // Two separate bounds on the same peaks. A peak of 1100 KiB on a file of 1000 KiB is 100 KiB
    // over the file and meets the first, but exceeds the 256 KiB of the second.
    worst over_file, total;
    for (const auto &sample : in.memory) {
        for (const char *op : LIBRARY_CALLS) {
            const auto it = sample.peak.find(op);
            if (it == sample.peak.end())
                continue;
            const auto heap = static_cast<double>(it->second.heap_bytes);
            const std::string where = std::string(op) + ", " + file_name(sample.file);
            over_file.consider(kib(heap - static_cast<double>(sample.file.size)), where);
            total.consider(kib(heap), where);
        }
    }
    print_goal(out, "memory", "heap peak of a call at most the file's size + 128 KiB", over_file,
               format("file size + %.1f KiB", over_file.value),
               over_file.value <= MEMORY_OVER_FILE_LIMIT_KIB);
    print_goal(out, "memory", "a call takes at most 256 KiB of heap beyond the baseline", total,
               format("%.1f KiB", total.value), total.value <= MEMORY_LIMIT_KIB);
}

void print_fields(std::FILE *out, const report_input &in)
{
    if (in.fields_found.empty())
        return;
    std::fputs("\nFields found over every JPEG input (the same ten fields, where present):", out);
    for (const auto &[id, count] : in.fields_found)
        std::fprintf(out, " %s %ld;", id.c_str(), count);
    std::fputs("\n", out);
}

} // namespace

// Builds the hot key that time_of looks up; a cold run's name needs COLD_PREFIX in front of it to
// be found.
std::string benchmark_key(const operation &op, const file_group &group)
{
    return std::string(op.id) + "/" + group.id;
}

void collecting_reporter::ReportRuns(const std::vector<Run> &runs)
{
    // The base class still prints its usual console table; the loop below only records.
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
        if (run.error_occurred)
            continue;
        // The time of an iteration is shared out over this many files, so a run without the
        // counter, or with zero, has no time per file and is skipped.
        const auto files = run.counters.find("files");
        if (files == run.counters.end() || files->second.value <= 0)
            continue;
        // The adjusted time is per iteration in the run's own unit, and the multiplier is units
        // per second: 500 µs / 1e6 over 20 files gives 0.000025 s, or 25 µs per file.
        const double seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) / files->second.value;
        // The bare function name has no suffix for repetitions or aggregates, so all runs of one
        // benchmark meet under one key.
        const std::string &key = run.run_name.function_name;
        repetitions_seen_ = std::max<std::int64_t>(repetitions_seen_, run.repetitions);
        // Of the aggregates only the median is kept; the others must not fall into the
        // repetitions, where they would count as extra measurements.
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == MEDIAN)
                medians_[key] = seconds;
        } else {
            repetitions_[key].push_back(seconds);
        }
    }
}

std::map<std::string, double> collecting_reporter::seconds_per_file() const
{
    // Medians reported by the library take precedence; the loop fills in only the keys without
    // one, such as benchmarks run once, for which no aggregates are made.
    std::map<std::string, double> out = medians_;
    // Takes each entry by value, so the sort leaves the stored repetitions as they are and the
    // method can be const.
    for (auto [key, values] : repetitions_) {
        if (out.count(key) != 0)
            continue;
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        // The middle value, or the mean of the middle two: 1, 2 and 9 give 2, while 1, 2, 3 and 9
        // give 2.5. The list is never empty, as a key appears only when a value is pushed.
        out[key] = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    return out;
}

void print_report(std::FILE *out, const report_input &in)
{
    std::fprintf(out, "\n%s\n\n", in.setting.c_str());
    for (const bool cold : {false, true}) {
        print_times(out, in, cold);
        std::fputs("\n", out);
    }
    for (const bool cold : {false, true}) {
        print_ratios(out, in, cold);
        std::fputs("\n", out);
    }
    print_memory(out, in);
    std::fputs("\n", out);
    // The goal functions below print bare rows of this one table, so nothing else may be written
    // between them. print_fields comes last because its leading line break ends the table.
    print_header(out, {"area", "goal", "measured", "met"}, true);
    print_ratio_goals(out, in);
    print_flat_goal(out, in);
    print_memory_goals(out, in);
    print_crafted_goals(out, in);
    print_fields(out, in);
}

} // namespace bench
