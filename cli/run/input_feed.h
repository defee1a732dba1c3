// The inputs of a run, taken by the workers while more are still being found.
#pragma once

#include "growing_slots.h"
#include "inputs.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tool {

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
    std::size_t known() const { return published_.load() >> 1; }
    bool closed() const { return (published_.load() & CLOSED) != 0; }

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
    // The count of inputs that can be taken, shifted left by one, and CLOSED
    // once no more will come: one word, so that a reader never pairs a count
    // with a closing that came after a later count.
    static constexpr std::size_t CLOSED = 1;
    std::atomic<std::size_t> published_{0};
    std::atomic<unsigned> waiting_{0};
    std::atomic<bool> finding_{false};
    std::mutex lock_;
    std::condition_variable grown_;
};

} // namespace tool
