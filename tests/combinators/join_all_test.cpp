#include "inflight/combinators/join_all.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"

namespace inflight::combinators {
namespace {

using namespace std::chrono_literals;
using runtime::Builder;
using runtime::Task;

Task<int> after(std::chrono::milliseconds delay, int value, std::vector<int>& started,
                std::vector<int>& finished) {
    started.push_back(value);
    if (delay > 0ms) co_await runtime::sleep(delay);
    finished.push_back(value);
    co_return value;
}

TEST(JoinAll, StartsEveryAwaitableInListOrderAndYieldsOutputsInListOrder) {
    auto rt = Builder::new_current_thread().enable_time().build();
    std::vector<int> started;
    std::vector<int> finished;
    std::vector<Task<int>> tasks;
    tasks.push_back(after(20ms, 1, started, finished));
    tasks.push_back(after(0ms, 2, started, finished));
    tasks.push_back(after(10ms, 3, started, finished));
    EXPECT_EQ(rt.block_on(join_all(std::move(tasks))), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(finished, (std::vector<int>{2, 3, 1}));
}

Task<void> fail_after(std::chrono::milliseconds delay, std::string message,
                      std::vector<std::string>& ended) {
    co_await runtime::sleep(delay);
    ended.push_back(message);
    if (!message.empty()) throw std::runtime_error(message);
}

TEST(JoinAll, WaitsForEveryAwaitableThenRethrowsTheFirstErrorInListOrder) {
    auto rt = Builder::new_current_thread().enable_time().build();
    std::vector<std::string> ended;
    std::vector<Task<void>> tasks;
    tasks.push_back(fail_after(15ms, "", ended));
    tasks.push_back(fail_after(10ms, "second", ended));
    tasks.push_back(fail_after(1ms, "third", ended));
    tasks.push_back(fail_after(20ms, "", ended));
    try {
        rt.block_on(join_all(std::move(tasks)));
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");
    }
    EXPECT_EQ(ended, (std::vector<std::string>{"third", "second", "", ""}));
}

TEST(JoinAll, AnEmptyListCompletesAtOnce) {
    auto rt = Builder::new_current_thread().build();
    EXPECT_TRUE(rt.block_on(join_all(std::vector<Task<int>>{})).empty());
}

Task<int> synchronous(int v) {
    co_return v;
}

TEST(JoinAll, ManySynchronousChildrenDoNotGrowTheStack) {
    auto rt = Builder::new_current_thread().build();
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 100'000; ++i) tasks.push_back(synchronous(i));
    const std::vector<int> results = rt.block_on(join_all(std::move(tasks)));
    ASSERT_EQ(results.size(), 100'000u);
    EXPECT_EQ(results.back(), 99'999);
}

}  // namespace
}  // namespace inflight::combinators
