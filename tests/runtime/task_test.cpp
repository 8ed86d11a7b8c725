/*
 * Checks Task on a runtime with no drivers enabled: a body starts only when awaited, results and
 * exceptions reach the awaiter, frames are destroyed whether or not they ran, and a move empties
 * the source. Test coroutines report through references to locals of the test, which outlive the
 * block_on call that runs them.
 */
#include "inflight/runtime/task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "inflight/runtime/builder.hpp"

namespace inflight::runtime {
namespace {

Runtime plain_runtime() {
    return Builder::new_current_thread().build();
}

Task<int> answer(bool& started) {
    started = true;
    co_return 42;
}

TEST(Task, CoroutineDoesNotStartExecutingUntilAwaited) {
    bool started = false;
    Task<int> task = answer(started);
    EXPECT_FALSE(started);
    auto rt = plain_runtime();
    EXPECT_EQ(rt.block_on(std::move(task)), 42);
    EXPECT_TRUE(started);
}

// throws_after(10) awaits throws_after(9) and so on down to 0, so the exception passes through ten
// co_await expressions before block_on hands it to the test.
Task<std::string> throws_after(int depth) {
    if (depth == 0) throw std::runtime_error("deep failure");
    co_return co_await throws_after(depth - 1);
}

TEST(Task, ExceptionTravelsToTheAwaiterThroughAChain) {
    auto rt = plain_runtime();
    try {
        rt.block_on(throws_after(10));
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "deep failure");
    }
}

// Counts live instances to prove that frames and results are destroyed.
struct Tracked {
    static inline int live = 0;
    Tracked() { ++live; }
    Tracked(const Tracked&) { ++live; }
    ~Tracked() { --live; }
};

Task<int> holds_tracked(Tracked) {
    co_return 1;
}

TEST(Task, FrameIsDestroyedWhetherOrNotTheTaskRan) {
    {
        Task<int> never_run = holds_tracked(Tracked{});
        // The temporary is gone by the end of the previous statement, so the one live instance is
        // the parameter copy held in the unstarted frame.
        EXPECT_EQ(Tracked::live, 1);
    }
    EXPECT_EQ(Tracked::live, 0);
    auto rt = plain_runtime();
    {
        Task<int> run = holds_tracked(Tracked{});
        EXPECT_EQ(rt.block_on(std::move(run)), 1);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Task, MovedFromTaskIsEmpty) {
    bool started = false;
    Task<int> a = answer(started);
    Task<int> b = std::move(a);
    EXPECT_FALSE(static_cast<bool>(a));
    EXPECT_TRUE(static_cast<bool>(b));
}

Task<int> one() {
    co_return 1;
}

Task<long> sum_synchronously(int n) {
    long total = 0;
    // one() finishes without suspending. If each completion left a stack frame behind, a million
    // rounds would exhaust the stack.
    for (int i = 0; i < n; ++i) total += co_await one();
    co_return total;
}

TEST(Task, AMillionSynchronousCompletionsDoNotOverflowTheStack) {
    auto rt = plain_runtime();
    EXPECT_EQ(rt.block_on(sum_synchronously(1'000'000)), 1'000'000);
}

Task<void> nothing(int& calls) {
    ++calls;
    co_return;
}

TEST(Task, VoidTaskRunsOnceWhenAwaited) {
    int calls = 0;
    auto rt = plain_runtime();
    rt.block_on([](int& c) -> Task<void> { co_await nothing(c); }(calls));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace inflight::runtime
