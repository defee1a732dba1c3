#include "pass_output.h"

#include <algorithm>
#include <utility>

namespace velmora {

std::optional<byte_span> pass_output::read(std::uint64_t pos, std::uint64_t n)
{
    if (file_.held(pos) >= n)
        return file_.bytes(pos, n);
    if (!write_held_part())
        return std::nullopt;
    if (run_length_ > 0 && run_start_ <= pos && pos + n - run_start_ <= READ_WINDOW_SIZE &&
        !file_.bytes(run_start_, pos + n - run_start_)) {
        note(file_.read_failure());
        return std::nullopt;
    }
    auto piece = file_.bytes(pos, n);
    if (!piece)
        note(file_.read_failure());
    return piece;
}

bool pass_output::keep(std::uint64_t pos, std::uint64_t n)
{
    if (run_length_ > 0 && run_start_ + run_length_ != pos && !flush())
        return false;
    if (run_length_ == 0)
        run_start_ = pos;
    run_length_ += n;
    return true;
}

bool pass_output::write(byte_span bytes)
{
    return flush() && note(out_.write(bytes));
}

bool pass_output::write_zeros(std::uint64_t n)
{
    // Constant memory outlives every write, so it is lent.
    static constexpr std::uint8_t ZEROS[4096] = {};
    if (!flush())
        return false;
    for (std::uint64_t left = n; left > 0;) {
        const std::uint64_t piece = std::min<std::uint64_t>(left, sizeof ZEROS);
        if (!note(out_.lend({ZEROS, static_cast<std::size_t>(piece)})))
            return false;
        left -= piece;
    }
    return true;
}

std::span<std::uint8_t> pass_output::room(std::uint64_t n)
{
    std::span<std::uint8_t> space;
    // A run not all in memory would be read to be written, and the window,
    // which the bytes to be made from may lie in, would move.
    if (run_length_ > 0 && file_.held(run_start_) < run_length_)
        return space;
    if (flush())
        note(out_.room(n, space));
    return space;
}

bool pass_output::flush()
{
    const std::uint64_t length = std::exchange(run_length_, 0);
    return length == 0 || note(file_.copy_to(out_, run_start_, length));
}

bool pass_output::write_held_part()
{
    const std::uint64_t held = std::min(run_length_, file_.held(run_start_));
    if (held == 0)
        return true;
    const bool ok = note(file_.copy_to(out_, run_start_, held));
    run_start_ += held;
    run_length_ -= held;
    return ok;
}

// Keeps the first failure of the files; a refusal by the bytes themselves is
// the pass's to tell.
bool pass_output::note(io_result result)
{
    if (!result && failure_.what == fault::none && result.what != fault::malformed)
        failure_ = result;
    return static_cast<bool>(result);
}

} // namespace velmora
