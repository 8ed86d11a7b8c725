/*
 * Checks the order in which TimerHeap yields entries and what remove reports and leaves behind,
 * using made-up deadlines and no waiting. The heap works on entries the caller owns: pop returns a
 * reference to the very object pushed, which the tests verify by address. Entries therefore have
 * to stay in place while queued.
 */
#include "inflight/runtime/detail/timer_heap.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace inflight::runtime::detail {
namespace {

TEST(TimerHeap, PopsByDeadlineThenArmingOrderAndRemovesAnyEntry) {
    struct Case {
        std::vector<int> deadlines;  // ms after a fixed origin, in arming order
        std::vector<int> removed;    // indexes into deadlines, removed before popping
        std::vector<int> expected;   // indexes, in pop order
    };
    // In the last case, removing indexes 3, 0 and 6 takes out deadlines 6, 9 and 3. Left are 8, 7,
    // 5 and 4 at indexes 1, 2, 4 and 5, which pop as 5, 4, 2, 1.
    const std::vector<Case> cases = {
        {{30, 10, 20}, {}, {1, 2, 0}},
        {{5, 5, 5}, {}, {0, 1, 2}},
        {{1, 2, 3, 4, 5, 6}, {0}, {1, 2, 3, 4, 5}},
        {{1, 2, 3, 4, 5, 6}, {5, 2}, {0, 1, 3, 4}},
        {{9, 8, 7, 6, 5, 4, 3}, {3, 0, 6}, {5, 4, 2, 1}},
    };
    const Clock::time_point origin{};
    for (const Case& c : cases) {
        // Sized once and not grown afterwards, because the subtraction below turns a popped
        // entry's address back into its index.
        std::vector<TimerEntry> entries(c.deadlines.size());
        TimerHeap heap;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].deadline = origin + std::chrono::milliseconds(c.deadlines[i]);
            heap.push(entries[i]);
        }
        for (int r : c.removed) heap.remove(entries[static_cast<std::size_t>(r)]);
        for (int r : c.removed) heap.remove(entries[static_cast<std::size_t>(r)]);  // idempotent
        std::vector<int> popped;
        while (!heap.empty()) popped.push_back(static_cast<int>(&heap.pop() - entries.data()));
        EXPECT_EQ(popped, c.expected);
        for (const TimerEntry& e : entries) EXPECT_EQ(e.index, TimerEntry::not_queued);
    }
}

TEST(TimerHeap, RemoveSaysWhetherTheEntryWasQueued) {
    TimerHeap heap;
    TimerEntry never_queued;
    EXPECT_FALSE(heap.remove(never_queued));  // empty heap
    TimerEntry queued;
    queued.deadline = Clock::time_point{} + std::chrono::milliseconds(1);
    heap.push(queued);
    EXPECT_FALSE(heap.remove(never_queued));  // a heap holding another entry
    EXPECT_EQ(heap.size(), 1U);
    EXPECT_TRUE(heap.remove(queued));
    EXPECT_FALSE(heap.remove(queued));  // removed already
    heap.push(queued);
    EXPECT_EQ(&heap.pop(), &queued);
    EXPECT_FALSE(heap.remove(queued));  // popped already: its wake is on its way
}

}  // namespace
}  // namespace inflight::runtime::detail
