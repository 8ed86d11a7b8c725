/*
 * Keeps pointers to timer entries in a binary min-heap, ordered by deadline and then by push
 * order. Each queued entry holds its own slot number in index, so remove finds it without a
 * search, and every move within the heap goes through place to keep both sides in step.
 */
#include "inflight/runtime/detail/timer_heap.hpp"

#include <cassert>
#include <utility>

namespace inflight::runtime::detail {

void TimerHeap::push(TimerEntry& entry) {
    assert(entry.index == TimerEntry::not_queued && "a timer entry is queued once at a time");
    entry.sequence = next_sequence_++;
    heap_.push_back(&entry);
    entry.index = heap_.size() - 1;
    sift_up(entry.index);
}

bool TimerHeap::remove(TimerEntry& entry) noexcept {
    const std::size_t at = entry.index;
    if (at == TimerEntry::not_queued) return false;
    assert(heap_[at] == &entry);
    entry.index = TimerEntry::not_queued;
    TimerEntry* last = heap_.back();
    heap_.pop_back();
    // An entry in the last slot leaves no hole, and at is now past the end.
    if (last == &entry) return true;
    // The last entry may come from another branch, so it can belong above or below the hole; at
    // most one of the two sifts moves it.
    place(at, last);
    sift_up(at);
    sift_down(last->index);
    return true;
}

TimerEntry& TimerHeap::pop() noexcept {
    assert(!heap_.empty());
    TimerEntry& front = *heap_.front();
    remove(front);
    return front;
}

bool TimerHeap::before(std::size_t a, std::size_t b) const noexcept {
    const TimerEntry& x = *heap_[a];
    const TimerEntry& y = *heap_[b];
    if (x.deadline != y.deadline) return x.deadline < y.deadline;
    // Equal deadlines leave in push order.
    return x.sequence < y.sequence;
}

void TimerHeap::place(std::size_t at, TimerEntry* entry) noexcept {
    heap_[at] = entry;
    entry->index = at;
}

void TimerHeap::sift_up(std::size_t at) noexcept {
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!before(at, parent)) break;
        TimerEntry* child = heap_[at];
        place(at, heap_[parent]);
        place(parent, child);
        at = parent;
    }
}

void TimerHeap::sift_down(std::size_t at) noexcept {
    for (;;) {
        const std::size_t left = 2 * at + 1;
        if (left >= heap_.size()) break;
        std::size_t smallest = left;
        if (left + 1 < heap_.size() && before(left + 1, left)) smallest = left + 1;
        if (!before(smallest, at)) break;
        TimerEntry* parent = heap_[at];
        place(at, heap_[smallest]);
        place(smallest, parent);
        at = smallest;
    }
}

}  // namespace inflight::runtime::detail
