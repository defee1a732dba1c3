// Turning the file arguments of a command into the files it works on.
#pragma once

#include "growing_slots.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

struct input {
    std::string path;
    // Where it lies below its argument: the file name for a file argument,
    // the path below the directory for a file found by walking one (see
    // relative_path).
    std::string relative;
    // Found by walking a directory: taken only when its signature fits.
    bool walked = false;
    // A symbolic link met by a walk that does not follow links: skipped.
    bool link = false;
    // Set when the argument cannot be used at all; the message names it.
    std::string error;
    // "-": the bytes of standard input.
    bool standard_input = false;
    // Where its copy goes, for a strip into an output directory.
    std::string destination{};
    // When not 0, `relative` is left empty: it is the path from here on.
    std::size_t relative_from = 0;
};

// Where the input lies below its argument.
inline std::string_view relative_path(const input &file)
{
    return file.relative_from != 0 ? std::string_view(file.path).substr(file.relative_from)
                                   : std::string_view(file.relative);
}

// The argument that stands for standard input.
inline constexpr char STANDARD_INPUT[] = "-";

// The inputs of a run in their order, while a walk may still be finding
// more: one thread at a time appends, any thread takes an input as soon as
// it is there.
class input_feed {
  public:
    // Called on each input, in order, before it can be taken (on the
    // appending thread).
    std::function<void(input &)> prepare{};
    // Appends more inputs, at least one, or closes the feed; called by a
    // thread that waits for an input not found yet, one thread at a time.
    std::function<void()> find_more{};

    // Appends; from one thread at a time. Past the feed's capacity the input
    // is replaced by an error and the feed closes. What is appended can be
    // taken after the next flush, which comes by itself every so many.
    void push(input file);
    void flush();
    // How many inputs were appended, taken or not; on the appending thread.
    std::size_t appended() const { return appended_; }
    // No input will follow.
    void close();
    // The input at `index`, waiting while it may still come; null when the
    // inputs ended before it.
    const input *wait(std::size_t index);
    // How many inputs are there so far, and whether that is all of them.
    std::size_t known() const { return published_.load(); }
    bool closed() const { return closed_.load(); }
    // Asks the appending side to stop early.
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

  private:
    void publish(std::size_t count, bool last);
    void find_step();
    void wake_waiting();

    // Waking the waiting threads costs more than appending: it is done for
    // a batch at a time.
    static constexpr std::size_t BATCH = 64;
    // More are found when fewer than this many are left to take.
    static constexpr std::size_t FIND_AHEAD = 256;

    growing_slots<input> items_;
    std::size_t appended_ = 0;
    std::atomic<std::size_t> published_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<unsigned> waiting_{0};
    std::atomic<bool> finding_{false};
    std::mutex lock_;
    std::condition_variable grown_;
};

// Finds the inputs that the arguments stand for, in their order, a step at
// a time. With `recursive`, a directory argument stands for every regular
// file below it, sorted by path, without following symbolic links to
// directories, leaving out our temporary files and the directory `skip`
// (when it is not empty). Symbolic links are inputs to skip, or with
// `follow_links` the files they name; a link back to a directory the walk is
// in, and one that cannot be resolved while it is to be followed, are
// errors. A directory that cannot be read is an error, and the walk goes on
// beside it. Without `recursive`, a directory is an error. Arguments that are
// links are followed; "-" is standard input.
class input_finder {
  public:
    input_finder(std::vector<std::string> arguments, bool recursive, bool follow_links,
                 const std::filesystem::path &skip);
    ~input_finder();
    input_finder(const input_finder &) = delete;
    input_finder &operator=(const input_finder &) = delete;

    // Appends the next inputs to `out`, at least one, or closes it once
    // every input is there. The walk reads one directory at a time, so the
    // first files can be worked on while it goes on.
    void step(input_feed &out);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace tool
