/*
 * Checks where yield_now puts a task in the scheduling order, using a log that the tasks append to
 * on one thread. A yielding task goes behind those already ready, so their steps interleave
 * instead of one task running to its end.
 */
#include "inflight/runtime/yield_now.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::runtime {
namespace {

// Logs yields + 1 entries, as there is no yield after the last one. name is taken by value so that
// the frame owns it.
Task<void> steps(std::vector<std::string>& log, std::string name, int yields) {
    for (int i = 0; i <= yields; ++i) {
        log.push_back(name + std::to_string(i));
        if (i < yields) co_await yield_now();
    }
}

TEST(YieldNow, EveryReadyTaskRunsOnceBeforeAYieldingTaskGoesOn) {
    std::vector<std::string> log;
    auto rt = Builder::new_current_thread().build();
    auto body = [&]() -> Task<void> {
        auto a = spawn(steps(log, "a", 2));
        auto b = spawn(steps(log, "b", 1));
        auto c = spawn(steps(log, "c", 0));
        log.push_back("root");
        co_await yield_now();  // behind the three spawned tasks, which start in this pass
        log.push_back("root again");
        // The root now waits for a, which leaves a1, b1 and then a2 to run; c has already ended.
        co_await std::move(a);
        co_await std::move(b);
        co_await std::move(c);
    };
    rt.block_on(body());
    EXPECT_EQ(log,
              (std::vector<std::string>{"root", "a0", "b0", "c0", "root again", "a1", "b1", "a2"}));
}

TEST(YieldNow, AYieldWithNothingElseReadyGoesOnWithoutATimer) {
    auto rt = Builder::new_current_thread().build();  // no timer driver: none is needed
    auto body = []() -> Task<int> {
        int passes = 0;
        for (; passes < 3; ++passes) co_await yield_now();
        co_return passes;
    };
    EXPECT_EQ(rt.block_on(body()), 3);
}

}  // namespace
}  // namespace inflight::runtime
