/*
 * Runs numbered work items on several threads and writes their outcomes to stdout and stderr in
 * the order of their numbers. Workers draw indices from one counter and put each outcome in its
 * own slot; whichever thread gets the writer lock then writes the slots that are next in line. A
 * process-wide flag set by the signal handler stops workers from taking new items. Once the
 * workers are gone, the settle step and the summary run, and the status functions turn the totals
 * into exit codes.
 */
#include "runner.h"

#include "files.h"
#include "growing_slots.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace tool {
namespace {

using run_clock = std::chrono::steady_clock;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
constexpr char CLEAR_LINE[] = "\r\033[K";

// Number of the first interrupt, or 0 while none has come. It is shared by the whole process, so
// it serves one run at a time.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// The first interrupt is noted; the second ends the process as the signal
// would, after removing the temporary files, with async-signal-safe calls
// only.
extern "C" void note_signal(int number)
{
    // Only an exchange from 0 succeeds, so a second interrupt goes on to the exit path even when
    // it is a different signal from the first.
    int none = 0;
    if (g_signal.compare_exchange_strong(none, number, std::memory_order_relaxed))
        return;
    g_temp_files.unlink_all();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // The signal is blocked while its own handler runs, so the raise below takes effect, now with
    // the default action, when the handler returns.
    sigaction(number, &fallback, nullptr);
    ::raise(number);
}

// Catches the interrupts for the length of a run.
struct interrupt_guard {
    struct sigaction old[std::size(INTERRUPTS)]{};

    interrupt_guard()
    {
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i)
            sigaction(INTERRUPTS[i], &action, &old[i]);
    }
    ~interrupt_guard()
    {
        for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i)
            sigaction(INTERRUPTS[i], &old[i], nullptr);
    }
    interrupt_guard(const interrupt_guard &) = delete;
    interrupt_guard &operator=(const interrupt_guard &) = delete;
};

// Each file's outcome has a slot of its own, marked ready when it is
// filled: finishing a file takes no lock. The one thread that holds
// `writer` writes the ready outcomes in order and frees them.
struct outcome_slot {
    outcome done;
    std::atomic<bool> ready{false};
};

// Shared by the workers of one run. While they work, `totals`, `progress_shown` and `last_drawn`
// are touched only by the thread holding `writer`, so they need not be atomic; run_each uses them
// without the lock once the workers are gone.
struct run_state {
    run_state(const run_options &o, const work_list &i) : options(o), items(i) {}

    const run_options &options;
    const work_list &items;
    growing_slots<outcome_slot> outcomes;
    std::mutex writer;
    std::atomic<std::size_t> next_to_write{0};
    run_totals totals;
    bool progress = false;
    bool progress_shown = false;
    run_clock::time_point start = run_clock::now();
    // Set one interval back, so that the first draw is not held off.
    run_clock::time_point last_drawn = start - PROGRESS_INTERVAL;
};

double seconds_since(const run_state &state)
{
    return std::chrono::duration<double>(run_clock::now() - state.start).count();
}

double files_per_second(const run_state &state, std::size_t files)
{
    const double seconds = seconds_since(state);
    return seconds > 0 ? static_cast<double>(files) / seconds : 0;
}

void clear_progress(run_state &state)
{
    if (state.progress_shown) {
        std::fputs(CLEAR_LINE, stderr);
        state.progress_shown = false;
    }
}

// Called with `writer` held. The count is of outcomes written, not finished: with item 0 written,
// item 1 still running and items 2 to 5 finished, it shows 1.
void draw_progress(run_state &state)
{
    const run_clock::time_point now = run_clock::now();
    if (!state.progress || state.items.known() <= 1 || now - state.last_drawn < PROGRESS_INTERVAL)
        return;
    state.last_drawn = now;
    const std::size_t seen = state.next_to_write;
    std::fprintf(stderr, "%svelmora-exif: %zu/%zu%s files, %zu failed, %.0f files/s", CLEAR_LINE, seen,
                 state.items.known(), state.items.complete() ? "" : "+", state.totals.failed,
                 files_per_second(state, seen));
    std::fflush(stderr);
    state.progress_shown = true;
}

// Called with `writer` held. The flags count only for a `done` outcome, so `matched` on a failed
// one adds nothing, and the in situ total cannot exceed the done total.
void write_outcome(run_state &state, const outcome &done)
{
    switch (done.state) {
    case result::done:
        ++state.totals.done;
        state.totals.matched += done.matched ? 1 : 0;
        state.totals.unverified += done.unverified ? 1 : 0;
        state.totals.rotated += done.rotated ? 1 : 0;
        state.totals.in_situ += done.in_situ ? 1 : 0;
        break;
    case result::failed:
        ++state.totals.failed;
        break;
    case result::skipped:
        ++state.totals.skipped;
        break;
    case result::skipped_link:
        ++state.totals.skipped_links;
        break;
    }
    if (done.output.empty() && done.message.empty())
        return;
    clear_progress(state);
    if (!done.output.empty()) {
        std::fwrite(done.output.data(), 1, done.output.size(), stdout);
        // Keeps the terminal's lines in order with the progress line on stderr.
        if (state.progress)
            std::fflush(stdout);
    }
    // A file that was handled may carry a note; -q keeps only the failures.
    if (!done.message.empty() && (done.state == result::failed || !state.options.quiet))
        std::fprintf(stderr, "velmora-exif: %s\n", done.message.c_str());
}

bool next_is_ready(run_state &state)
{
    const std::size_t next = state.next_to_write.load();
    return next < state.items.known() && state.outcomes.at(next).ready.load();
}

// Writes what is ready in order, unless another thread is at it. A slot
// marked ready while the writer lets go is seen by its check after
// unlocking, or by the thread that marked it.
void write_ready(run_state &state)
{
    while (next_is_ready(state) && state.writer.try_lock()) {
        while (next_is_ready(state)) {
            const std::size_t next = state.next_to_write.load();
            outcome_slot &slot = state.outcomes.at(next);
            write_outcome(state, slot.done);
            // Frees the texts at once, so that memory holds only outcomes still waiting for their
            // turn. The index moves on after this, when the slot is no longer needed.
            slot.done = outcome{};
            state.next_to_write.store(next + 1);
        }
        draw_progress(state);
        state.writer.unlock();
    }
}

void finish(run_state &state, std::size_t index, outcome done)
{
    outcome_slot &slot = state.outcomes.at(index);
    slot.done = std::move(done);
    // The outcome must be in place before the flag is set, since the writer takes a ready slot as
    // complete.
    slot.ready.store(true);
    write_ready(state);
}

const char *counted(std::size_t count, const char *one, const char *several)
{
    return count == 1 ? one : several;
}

void write_summary(run_state &state)
{
    clear_progress(state);
    const run_totals &t = state.totals;
    // On an interrupt, what is known beyond this sum was never started: with 10 known, 4 done, 1
    // failed and 1 skipped, 4 remain.
    const std::size_t seen = t.done + t.failed + t.skipped + t.skipped_links;
    std::fprintf(stderr, "velmora-exif: %zu %s %s", t.done, counted(t.done, "file", "files"),
                 state.options.done_verb);
    if (state.options.in_situ)
        std::fprintf(stderr, " (%zu in situ, %zu by copy)", t.in_situ, t.done - t.in_situ);
    if (t.unverified != 0)
        std::fprintf(stderr, ", %zu unverified", t.unverified);
    if (t.failed != 0)
        std::fprintf(stderr, ", %zu failed", t.failed);
    if (t.skipped != 0 && t.skipped_links != 0)
        std::fprintf(stderr, ", %zu skipped (%zu %s, %zu %s)", t.skipped + t.skipped_links, t.skipped,
                     state.options.skip_reason, t.skipped_links,
                     counted(t.skipped_links, "symbolic link", "symbolic links"));
    else if (t.skipped != 0)
        std::fprintf(stderr, ", %zu skipped (%s)", t.skipped, state.options.skip_reason);
    else if (t.skipped_links != 0)
        std::fprintf(stderr, ", %zu skipped (symbolic links)", t.skipped_links);
    if (t.signal != 0)
        std::fprintf(stderr,
                     state.items.complete()
                         ? ", %zu not started: interrupted"
                         : ", interrupted before the walk ended: %zu found and not started",
                     state.items.known() - seen);
    std::fprintf(stderr, " in %.2f s (%.0f files/s)\n", seconds_since(state), files_per_second(state, seen));
}

// An exception leaving a pool thread's function would end the process through std::terminate; here
// it becomes the failure of that one item and the run goes on.
outcome guarded(const std::function<outcome(std::size_t)> &work, std::size_t index)
{
    try {
        return work(index);
    } catch (const std::exception &error) {
        return outcome{result::failed, {}, exception_message(error, {})};
    }
}

} // namespace

run_totals run_each(const work_list &items, const std::function<outcome(std::size_t)> &work,
                    const run_options &options)
{
    run_state state{options, items};
    state.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;

    // Reset before the handlers go in: the other way round, an interrupt arriving in between would
    // be erased.
    g_signal.store(0);
    const interrupt_guard guard;
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        // The flag is checked before an index is taken, not after, so an index whose item exists
        // also gets its outcome. Finished items thus form an unbroken run from 0, and an interrupt
        // leaves none stuck behind a gap.
        while (g_signal.load(std::memory_order_relaxed) == 0) {
            const std::size_t index = next.fetch_add(1);
            if (!items.wait(index))
                return;
            finish(state, index, guarded(work, index));
        }
    };
    // Zero jobs count as one. The number of items caps the threads only once it is final: 8 jobs
    // over 3 items make 3 threads, but 8 while more may come. With no items the worker runs on
    // this thread and returns at its first wait.
    std::size_t threads = std::max(options.jobs, 1u);
    if (items.complete())
        threads = std::min(threads, items.known());
    if (threads <= 1) {
        worker();
    } else {
        // Leaving this block destroys the pool, which joins its threads, so the code after it has
        // the state to itself.
        std::vector<std::jthread> pool;
        try {
            for (std::size_t i = 0; i < threads; ++i)
                pool.emplace_back(worker);
        } catch (const std::system_error &) {
            // Where no more threads can be made, those there are do the work.
            if (pool.empty())
                worker();
        }
    }
    write_ready(state);

    state.totals.signal = g_signal.load();
    // Runs after an interrupt too.
    if (options.settle) {
        if (const std::string failure = options.settle(); !failure.empty()) {
            clear_progress(state);
            std::fprintf(stderr, "velmora-exif: %s\n", failure.c_str());
            state.totals.unsettled = true;
        }
    }
    if (!options.quiet && (options.summary || state.totals.signal != 0))
        write_summary(state);
    else
        clear_progress(state);
    return state.totals;
}

namespace {

// Whether what went to standard output could not all be written; says so.
bool output_failed()
{
    // Cleared because ferror also reports an earlier failed write, whose errno may be long gone;
    // the message then gives no reason rather than a wrong one.
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (failed)
        std::fprintf(stderr, "velmora-exif: cannot write the output%s%s\n", errno != 0 ? ": " : "",
                     errno != 0 ? std::strerror(errno) : "");
    return failed;
}

} // namespace

// An interrupt outranks the rest: SIGINT, number 2, gives 130. Otherwise the output is flushed
// before the totals are looked at, so its error is told even when files failed too.
int exit_status(const run_totals &totals)
{
    if (totals.signal != 0)
        return SIGNAL_EXIT_BASE + totals.signal;
    const bool failed = output_failed();
    return totals.failed != 0 || totals.unsettled || failed ? EXIT_FAILED : 0;
}

// Trouble outranks a match: one file matched and another failed gives 2. output_failed stands
// first in the condition, so that short-circuiting cannot skip the flush.
int match_status(const run_totals &totals)
{
    if (totals.signal != 0)
        return SIGNAL_EXIT_BASE + totals.signal;
    if (output_failed() || totals.failed != 0 || totals.unsettled)
        return EXIT_TROUBLE;
    return totals.matched != 0 ? 0 : EXIT_FAILED;
}

// A finding outranks a doubt: 1 matched and 2 unverified give 1, not 3.
int gate_status(const run_totals &totals)
{
    if (totals.signal != 0)
        return SIGNAL_EXIT_BASE + totals.signal;
    if (output_failed() || totals.failed != 0 || totals.unsettled)
        return EXIT_TROUBLE;
    if (totals.matched != 0)
        return EXIT_FAILED;
    return totals.unverified != 0 ? EXIT_UNVERIFIED : 0;
}

} // namespace tool
