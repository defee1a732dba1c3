// Slots that stay where they are while more are added: blocks of fixed size
// found through a table of block pointers, so that a slot can be read and
// filled on one thread while another adds slots after it, without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tool {

template <class T> class growing_slots {
  public:
    static constexpr std::size_t BLOCK = 1024;
    // Room for 16 Mi items.
    static constexpr std::size_t BLOCKS = std::size_t{1} << 14;
    static constexpr std::size_t CAPACITY = BLOCK * BLOCKS;

    growing_slots() : blocks_(BLOCKS)
    {
        for (std::atomic<T *> &block : blocks_)
            block.store(nullptr, std::memory_order_relaxed);
    }
    growing_slots(const growing_slots &) = delete;
    growing_slots &operator=(const growing_slots &) = delete;
    ~growing_slots()
    {
        for (std::atomic<T *> &block : blocks_)
            delete[] block.load();
    }

    // The slot at `index`, made with its block when it is the first there;
    // throws std::bad_alloc beyond CAPACITY.
    T &at(std::size_t index)
    {
        if (index >= CAPACITY)
            throw std::bad_alloc();
        std::atomic<T *> &block = blocks_[index / BLOCK];
        T *slots = block.load(std::memory_order_acquire);
        if (slots == nullptr) {
            const std::lock_guard<std::mutex> held(growing_);
            slots = block.load(std::memory_order_relaxed);
            if (slots == nullptr) {
                slots = new T[BLOCK];
                block.store(slots, std::memory_order_release);
            }
        }
        return slots[index % BLOCK];
    }

  private:
    std::vector<std::atomic<T *>> blocks_;
    std::mutex growing_;
};

} // namespace tool
