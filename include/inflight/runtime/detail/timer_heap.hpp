#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

using Clock = std::chrono::steady_clock;

// One pending sleep. It lives in the sleeping coroutine's frame; the heap only points at it.
struct TimerEntry {
    static constexpr std::size_t not_queued = std::numeric_limits<std::size_t>::max();

    Clock::time_point deadline;
    std::uint64_t sequence = 0;      // insertion order, so equal deadlines fire first-in first-out
    std::size_t index = not_queued;  // position in the heap, or not_queued
    WakeTarget target;
};

// A binary min-heap of timer entries, earliest deadline at the front, with removal of any entry
// in O(log n) through the index that each entry keeps. Not synchronised: its owner locks.
class TimerHeap {
public:
    bool empty() const noexcept { return heap_.empty(); }
    std::size_t size() const noexcept { return heap_.size(); }
    // Precondition: the heap is not empty.
    Clock::time_point earliest() const noexcept { return heap_.front()->deadline; }

    void push(TimerEntry& entry);
    // Removes the entry if it is queued and says so; does nothing otherwise.
    bool remove(TimerEntry& entry) noexcept;
    // Removes and returns the earliest entry. Precondition: the heap is not empty.
    TimerEntry& pop() noexcept;

private:
    bool before(std::size_t a, std::size_t b) const noexcept;
    void place(std::size_t at, TimerEntry* entry) noexcept;
    void sift_up(std::size_t at) noexcept;
    void sift_down(std::size_t at) noexcept;

    std::vector<TimerEntry*> heap_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace inflight::runtime::detail
