#include "input_feed.h"

#include "files.h"

#include <exception>
#include <string>

namespace tool {

void input_feed::push(input file)
{
    if (closed())
        return;
    const std::size_t index = appended_;
    const bool last = index + 1 == items_.CAPACITY;
    if (last)
        file = failed_input(file.path, "the walk stops here: a run takes at most " +
                                           std::to_string(items_.CAPACITY - 1) + " files");
    else if (prepare)
        prepare(file);
    items_.at(index) = std::move(file);
    appended_ = index + 1;
    if (last || appended_ - known() >= BATCH)
        publish(appended_, last);
}

void input_feed::flush()
{
    if (appended_ != known())
        publish(appended_, false);
}

void input_feed::close()
{
    publish(appended_, true);
}

// The waiting side counts itself in before it looks at the count again, and
// this side looks at the waiters after storing the count, both in one total
// order: either the waiter sees the new count or it is woken.
void input_feed::publish(std::size_t count, bool last)
{
    published_.store(count << 1 | (last || closed() ? CLOSED : 0));
    wake_waiting();
}

void input_feed::wake_waiting()
{
    if (waiting_.load() != 0) {
        {
            const std::lock_guard<std::mutex> held(lock_);
        }
        grown_.notify_all();
    }
}

const input *input_feed::wait(std::size_t index)
{
    for (;;) {
        const std::size_t state = published_.load();
        const std::size_t published = state >> 1;
        const bool ended = (state & CLOSED) != 0;
        if (index < published) {
            // Finding goes on ahead of the work, so that no one waits for it.
            bool idle = false;
            if (published - index < FIND_AHEAD && find_more && !ended &&
                finding_.compare_exchange_strong(idle, true))
                find_step();
            return &items_.at(index);
        }
        if (ended)
            return nullptr;
        bool idle = false;
        if (find_more && finding_.compare_exchange_strong(idle, true)) {
            find_step();
            continue;
        }
        std::unique_lock<std::mutex> held(lock_);
        waiting_.fetch_add(1);
        grown_.wait(held, [&] { return index < known() || closed() || !finding_.load(); });
        waiting_.fetch_sub(1);
    }
}

// One thread at a time finds more: the one that ran out of inputs first.
// The others wait for what it publishes, or for it to be done.
void input_feed::find_step()
{
    try {
        if (!closed())
            find_more();
    } catch (const std::exception &error) {
        // What was found stays; the run fails on the rest.
        try {
            push(input{{}, {}, false, false, "the walk stopped: " + exception_message(error, {})});
        } catch (const std::exception &) {
        }
        close();
    }
    finding_.store(false);
    wake_waiting();
}

} // namespace tool
