/*
 * Runs `join_all` over lists of children and checks three things: outputs keep list order, the
 * first error in list order is rethrown only after every child has ended, and no child outlives
 * its join. Some children are `Task` coroutines that log when they start and end. Others are
 * `GateWait` awaiters, which register on a `Gate` and stay suspended until a separately spawned
 * task opens it. Both log through references or pointers to locals of the test, so those locals
 * must outlive the runtime that holds the children.
 */
#include "inflight/combinators/join_all.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/detail/wake_target.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::combinators {
namespace {

using namespace std::chrono_literals;
using runtime::Builder;
using runtime::Task;

Task<int> after(std::chrono::milliseconds delay, int value, std::vector<int>& started,
                std::vector<int>& finished) {
    started.push_back(value);
    // A zero delay skips the sleep, so the child finishes in its first resume without ever
    // suspending.
    if (delay > 0ms) co_await runtime::sleep(delay);
    finished.push_back(value);
    co_return value;
}

// Finish order differs from list order on purpose: delays of 20, 0 and 10 ms finish as 2, 3, 1,
// while the results must still read 1, 2, 3.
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

// An empty message means success. The message is logged before the throw, so `ended` also shows
// the children that fail.
Task<void> fail_after(std::chrono::milliseconds delay, std::string message,
                      std::vector<std::string>& ended) {
    co_await runtime::sleep(delay);
    ended.push_back(message);
    if (!message.empty()) throw std::runtime_error(message);
}

// "third" fails at 1 ms and "second" at 10 ms, yet "second" is rethrown because it stands earlier
// in the list. The two empty entries, logged at 15 and 20 ms, prove that the join waited on after
// both failures.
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

// If each finished child resumed the next from inside its own call, 100,000 of them would nest
// that deep and could overflow the stack.
TEST(JoinAll, ManySynchronousChildrenDoNotGrowTheStack) {
    auto rt = Builder::new_current_thread().build();
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 100'000; ++i) tasks.push_back(synchronous(i));
    const std::vector<int> results = rt.block_on(join_all(std::move(tasks)));
    ASSERT_EQ(results.size(), 100'000u);
    EXPECT_EQ(results.back(), 99'999);
}

// An event that the test sets: the waits registered on it are woken in registration order.
struct Gate {
    std::vector<runtime::detail::WakeTarget> waiting;

    void open() {
        // The list is emptied before the first wake, so a wait registered during the loop goes
        // into the fresh list and not into the one being iterated.
        for (auto& target : std::exchange(waiting, {})) target.wake();
    }
};

// A wait on a gate that a join awaits without a frame (its await_suspend takes a Resumable).
// It may throw at one of its steps, and counts its live copies.
class GateWait {
public:
    enum class Throws { never, at_ready, at_suspend, at_resume };

    GateWait(Gate* gate, int value, Throws throws, int* alive)
        : gate_(gate), value_(value), throws_(throws), alive_(alive) {
        ++*alive_;
    }
    // A moved-from wait still runs its destructor, so the move must count too; otherwise `alive`
    // would fall below the real number of objects.
    GateWait(GateWait&& other) noexcept
        : gate_(other.gate_), value_(other.value_), throws_(other.throws_), alive_(other.alive_) {
        ++*alive_;
    }
    GateWait& operator=(GateWait&&) = delete;
    ~GateWait() { --*alive_; }

    bool await_ready() {
        if (throws_ == Throws::at_ready)
            throw std::runtime_error("ready " + std::to_string(value_));
        // Returning true for a null gate means `await_suspend` is not called, which is why that
        // function can use `gate_` unchecked.
        return gate_ == nullptr;  // no gate: ends at once
    }
    bool await_suspend(runtime::detail::Resumable waiter) {
        if (throws_ == Throws::at_suspend) {
            throw std::runtime_error("suspend " + std::to_string(value_));
        }
        // Reached only when nothing was thrown, so a child that fails at suspension leaves no
        // entry in the gate.
        gate_->waiting.push_back(runtime::detail::WakeTarget::capture(waiter));
        return true;
    }
    int await_resume() {
        if (throws_ == Throws::at_resume) {
            throw std::runtime_error("resume " + std::to_string(value_));
        }
        return value_;
    }

private:
    Gate* gate_;
    int value_;
    Throws throws_;
    int* alive_;
};

static_assert(detail::FramelessAwaiter<GateWait>);
// The map's calls wait in the join's array: a frame each would double a parked call's size.
static_assert(
    detail::FramelessAwaiter<decltype(std::declval<InflightMap<std::string>&>().get_or_fetch(
        "", [] { return Task<FetchResult<std::string>>(); }))>);

Task<std::vector<int>> join_gated(std::vector<GateWait> waits) {
    co_return co_await join_all(std::move(waits));
}

Task<void> open_later(Gate& gate) {
    gate.open();
    co_return;
}

// In the last case child 3 has no gate and throws at once, while child 2 throws only after the
// gate opens; "resume 2" must still win.
TEST(JoinAll, FramelessChildrenYieldInListOrderAndRethrowTheFirstErrorAfterAllHaveEnded) {
    using Throws = GateWait::Throws;
    struct Case {
        const char* name;
        std::vector<std::pair<bool, Throws>> children;  // waits on the gate; where it throws
        std::string error;                              // empty: yields 1, 2, 3, ...
    };
    const std::vector<Case> cases = {
        {"mixed, no error",
         {{true, Throws::never}, {false, Throws::never}, {true, Throws::never}},
         ""},
        {"all synchronous", {{false, Throws::never}, {false, Throws::never}}, ""},
        {"throws when looking", {{true, Throws::never}, {false, Throws::at_ready}}, "ready 2"},
        {"throws when suspending",
         {{true, Throws::never}, {true, Throws::at_suspend}},
         "suspend 2"},
        {"first in list order wins",
         {{true, Throws::never}, {true, Throws::at_resume}, {false, Throws::at_resume}},
         "resume 2"},
    };
    for (const Case& c : cases) {
        auto rt = Builder::new_current_thread().build();
        Gate gate;
        int alive = 0;
        std::vector<GateWait> waits;
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            waits.emplace_back(c.children[i].first ? &gate : nullptr, static_cast<int>(i) + 1,
                               c.children[i].second, &alive);
        }
        // The coroutine reaches its captures through the closure object, so the closure is a named
        // local that lives until `block_on` returns.
        auto body = [&]() -> Task<std::string> {
            // Spawning only queues the opener: on this single-threaded runtime it runs once the
            // body suspends, when the gated children have registered.
            runtime::JoinHandle<void> opener = runtime::spawn(open_later(gate));
            try {
                std::vector<int> results = co_await join_gated(std::move(waits));
                // With only synchronous children the join may end before the opener has run, so it
                // is awaited here while `gate` still exists.
                co_await std::move(opener);
                std::vector<int> expected(c.children.size());
                for (std::size_t i = 0; i < expected.size(); ++i)
                    expected[i] = static_cast<int>(i) + 1;
                EXPECT_EQ(results, expected) << c.name;
                co_return "";
            } catch (const std::runtime_error& e) {
                co_return e.what();
            }
        };
        EXPECT_EQ(rt.block_on(body()), c.error) << c.name;
        // Child 1 waits on the gate even where child 2 throws early, so an empty list shows that
        // the gate was opened before the error came out.
        EXPECT_TRUE(gate.waiting.empty()) << c.name << ": a child was left waiting";
        EXPECT_EQ(alive, 0) << c.name;
    }
}

TEST(JoinAll, DestroyingAJoinMidWaitDestroysItsFramelessChildren) {
    int alive = 0;
    // `gate` is never opened, which keeps child 1 suspended; the spawned task opens `other`, which
    // has no waits, and merely gives the join its turn to run.
    Gate gate;
    Gate other;
    {
        auto rt = Builder::new_current_thread().build();
        std::vector<GateWait> waits;
        waits.emplace_back(&gate, 1, GateWait::Throws::never, &alive);
        waits.emplace_back(nullptr, 2, GateWait::Throws::never, &alive);
        auto body = [&]() -> Task<void> {
            runtime::JoinHandle<std::vector<int>> joined =
                runtime::spawn(join_gated(std::move(waits)));
            // Spawned after the join, so it runs once the join has suspended on the gate; the
            // runtime then shuts down with the join still waiting.
            co_await runtime::spawn(open_later(other));
        };
        rt.block_on(body());
        EXPECT_EQ(alive,
                  1);  // the finished child's awaiter is gone already; the waiting one is not
    }
    // Leaving the block destroyed the runtime and with it the suspended join, which takes the
    // count from 1 to 0.
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace inflight::combinators
