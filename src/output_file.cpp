#include "output_file.h"

#include <algorithm>
#include <new>

namespace velmora {

output_file::output_file(int fd, std::uint64_t expected, copy_method ranges)
    : fd_(fd), capacity_(std::clamp<std::uint64_t>(expected, 1, WRITE_BUFFER_SIZE)), ranges_(ranges)
{
}

io_result output_file::write(byte_span bytes)
{
    if (!buffer_ && bytes.size() < capacity_)
        buffer_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!buffer_ || bytes.size() >= capacity_) {
        if (const io_result flushed = flush(); !flushed)
            return flushed;
        return write_all(fd_, bytes.data(), bytes.size());
    }
    if (used_ + bytes.size() > capacity_) {
        if (const io_result flushed = flush(); !flushed)
            return flushed;
    }
    std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
    used_ += bytes.size();
    return {};
}

io_result output_file::room(std::uint64_t n, std::span<std::uint8_t> &space)
{
    space = {};
    if (!buffer_ && n < capacity_)
        buffer_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!buffer_ || n >= capacity_)
        return {};
    if (used_ + n > capacity_) {
        if (const io_result flushed = flush(); !flushed)
            return flushed;
    }
    space = {buffer_.get() + used_, static_cast<std::size_t>(n)};
    return {};
}

io_result output_file::flush()
{
    const std::uint64_t used = used_;
    used_ = 0;
    return used == 0 ? io_result{} : write_all(fd_, buffer_.get(), used);
}

} // namespace velmora
