// Runs a command over many files: on N threads, with the results written in
// the order of the files, a progress line on a terminal and a summary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tool {

enum class result { done, failed, skipped, skipped_link };

struct outcome {
    result state = result::done;
    std::string output;      // for standard output, newline included
    std::string message;     // why it failed, naming the file
    bool matched = false;    // has-gps: the file has a GPS section; check: it holds a finding
    bool unverified = false; // check: what the file holds could not all be read
    bool rotated = false;    // strip: the copy lost an Orientation other than 1
    bool in_situ = false;    // strip --in-situ: zeroed where it lies, not replaced by a copy
};

struct run_options {
    unsigned jobs = 1;
    bool quiet = false;         // no progress line and no summary
    bool summary = true;        // a summary line at the end, unless quiet
    const char *done_verb = ""; // "7 files stripped"
    const char *skip_reason = "";
    // Called once every file is done, before the summary; a non-empty
    // result says why the run's results cannot be trusted, and fails it.
    std::function<std::string()> settle{};
    bool in_situ = false; // the summary tells the files zeroed in situ from the copies
};

struct run_totals {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t skipped_links = 0;
    std::size_t matched = 0;
    std::size_t unverified = 0;
    std::size_t rotated = 0;
    std::size_t in_situ = 0;
    int signal = 0;         // the signal that stopped the run early, or 0
    bool unsettled = false; // the settle step failed
};

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_TROUBLE = 2;
inline constexpr int EXIT_UNVERIFIED = 3;
inline constexpr int SIGNAL_EXIT_BASE = 128;

// The items a run works through, which may still be coming in.
struct work_list {
    // Waits until item `index` is there; false when the items ended before it.
    std::function<bool(std::size_t)> wait;
    // How many items are known so far, and whether that is all of them.
    std::function<std::size_t()> known;
    std::function<bool()> complete;
};

// Calls `work` for every item, in order of their indices, at most
// `options.jobs` at a time, starting on the first items while later ones
// are still coming; `work` must be safe to run on several threads at once. An interrupt
// (SIGINT, SIGTERM, SIGHUP) lets the files in progress finish and starts no
// others; a second one removes the temporary files in progress and ends the
// process as the signal does.
run_totals run_each(const work_list &items, const std::function<outcome(std::size_t)> &work,
                    const run_options &options);

// 0 when every file was handled, 1 when any failed or the output could not be
// written, 128 + the signal after an interrupt.
int exit_status(const run_totals &totals);

// As grep's: 0 when any file matched, 1 when none did, 2 when any failed or
// the output could not be written, 128 + the signal after an interrupt.
int match_status(const run_totals &totals);

// As a gate's: 0 when every file was read in full and none held anything, 1
// when any did, 3 when none did but some could not be read in full (an
// unknown format, a block that does not parse), 2 when any failed or the
// output could not be written, 128 + the signal after an interrupt.
int gate_status(const run_totals &totals);

} // namespace tool
