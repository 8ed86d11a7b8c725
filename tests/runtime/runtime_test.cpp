/*
 * Checks the order in which a runtime steps its tasks, what `block_on` returns and refuses, what
 * shutdown does to unfinished tasks, and how other threads may use a runtime. A runtime's tasks
 * run on the thread inside its `block_on`, so those of a single runtime can log into plain vectors
 * without a lock. Tests with a second thread rely on atomics, a barrier and joins instead. Frames
 * are counted through `Alive`, which shows whether a task was started and later destroyed.
 */
#include "inflight/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "support/alive.hpp"

namespace inflight::runtime {
namespace {

using namespace std::chrono_literals;

Task<void> record(std::vector<int>& order, int id) {
    order.push_back(id);
    co_return;
}

Task<void> spawns_then_checks(std::vector<int>& order) {
    std::vector<JoinHandle<void>> handles;
    for (int id = 0; id < 5; ++id) handles.push_back(spawn(record(order, id)));
    // Spawning only queues: nothing has run before the spawner suspends.
    EXPECT_TRUE(order.empty());
    // The first await suspends the spawner, and the queued tasks then run in the order of their
    // ids.
    for (auto& handle : handles) co_await std::move(handle);
}

TEST(Runtime, SpawnedTasksStartInSpawnOrderOnlyOnceTheSpawnerSuspends) {
    auto rt = Builder::new_current_thread().build();
    std::vector<int> order;
    rt.block_on(spawns_then_checks(order));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Takes the name by value so that it lives in the frame: the caller's temporary string is gone
// before the task first runs.
Task<void> step_twice(std::vector<std::string>& log, std::string name) {
    log.push_back(name + "1");
    co_await sleep(0ns);  // completes at once: no suspension
    log.push_back(name + "2");
    co_await sleep(1ms);
    log.push_back(name + "3");
}

Task<void> run_passes(std::vector<std::string>& log) {
    auto a = spawn(step_twice(log, "a"));
    auto b = spawn(step_twice(log, "b"));
    co_await std::move(a);
    co_await std::move(b);
}

// Each task logs two entries in its first turn because the zero sleep does not suspend it. Both
// then wait 1ms; a began its wait first, so a3 comes before b3.
TEST(Runtime, EachReadyTaskRunsToItsNextSuspensionInTurn) {
    auto rt = Builder::new_current_thread().enable_time().build();
    std::vector<std::string> log;
    rt.block_on(run_passes(log));
    EXPECT_EQ(log, (std::vector<std::string>{"a1", "a2", "b1", "b2", "a3", "b3"}));
}

Task<int> block_on_value() {
    co_return 7;
}

TEST(Runtime, BlockOnYieldsTheResultAndRefusesToNest) {
    auto rt = Builder::new_current_thread().build();
    EXPECT_EQ(rt.block_on(block_on_value()), 7);
    auto inner = Builder::new_current_thread().build();
    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must live until `block_on` returns. The refused runtime is a different, idle
    // one: what counts is that this thread is already running one.
    auto nested = [&]() -> Task<void> {
        EXPECT_THROW(inner.block_on(block_on_value()), std::logic_error);
        co_return;
    };
    rt.block_on(nested());
}

// No runtime is running on this thread, so the free `spawn` has nowhere to queue the task.
TEST(Runtime, SpawnOutsideARuntimeIsAClearError) {
    try {
        auto handle = spawn(block_on_value());
        FAIL() << "expected an error";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("Runtime::block_on"), std::string::npos);
    }
}

using test_support::Alive;

// The guard raises the count only when the body starts, and lowers it when the frame is destroyed,
// which here happens long before the sleep could end.
Task<void> sleeps_forever(std::shared_ptr<int> count) {
    Alive alive(std::move(count));
    co_await sleep(24h);
}

Task<void> spawn_sleepers(std::shared_ptr<int> count, std::vector<JoinHandle<void>>& handles) {
    for (int i = 0; i < 3; ++i) handles.push_back(spawn(sleeps_forever(count)));
    co_await sleep(1ms);  // lets the sleepers start
}

TEST(Runtime, ShutdownDestroysUnfinishedTasksAndTheirSleeps) {
    // The count and the handles are declared outside the block, so they can be examined after the
    // runtime is destroyed at its end.
    auto count = std::make_shared<int>(0);
    std::vector<JoinHandle<void>> handles;
    {
        auto rt = Builder::new_current_thread().enable_time().build();
        rt.block_on(spawn_sleepers(count, handles));
        EXPECT_EQ(*count, 3);
    }
    EXPECT_EQ(*count, 0);
    // The handles outlive the runtime and report the cancellation.
    auto rt = Builder::new_current_thread().build();
    for (auto& handle : handles) {
        EXPECT_TRUE(handle.is_finished());
        try {
            // Awaiting needs a running runtime, so a fresh one joins the handles of the old. The
            // handle is passed as a parameter and so belongs to the coroutine's frame.
            rt.block_on(
                [](JoinHandle<void> h) -> Task<void> { co_await std::move(h); }(std::move(handle)));
            FAIL() << "expected a join error";
        } catch (const JoinError& e) {
            EXPECT_TRUE(e.is_cancelled());
            EXPECT_NE(std::string(e.what()).find("runtime shut down"), std::string::npos);
        }
    }
}

TEST(Runtime, QueuedTasksThatNeverRanAreDestroyedAtShutdown) {
    auto count = std::make_shared<int>(0);
    {
        // This runtime is never driven by `block_on`, so the body does not start and makes no
        // guard.
        auto rt = Builder::new_current_thread().enable_time().build();
        auto handle = rt.spawn(sleeps_forever(count));
        EXPECT_EQ(*count, 0);  // queued, not started
    }
    EXPECT_EQ(*count, 0);
}

Task<int> yields(int value) {
    co_return value;
}

TEST(Runtime, AnotherThreadCanQueueWorkOnAWaitingRuntime) {
    auto rt = Builder::new_current_thread().build();
    // The task runs on a second runtime, driven by another thread, whose end wakes the waiting
    // runtime's joiner from there.
    auto elsewhere = Builder::new_current_thread().build();
    // Spawning on a runtime that is not running only queues the task. `remote` is queued ahead of
    // `last`, so it has had its turn by the time the other thread's `block_on` returns.
    JoinHandle<int> remote = elsewhere.spawn(yields(99));
    JoinHandle<int> last = elsewhere.spawn(yields(0));
    // Declared outside the coroutine so that it can be joined after `block_on` has returned.
    std::thread other;
    auto body = [&]() -> Task<int> {
        // Started from inside the task, so the first runtime is already in its `block_on` when the
        // second begins to run.
        other = std::thread([&elsewhere, &last] {
            elsewhere.block_on([](JoinHandle<int> h) -> Task<int> {
                co_return co_await std::move(h);
            }(std::move(last)));
        });
        co_return co_await std::move(remote);
    };
    EXPECT_EQ(rt.block_on(body()), 99);
    other.join();
}

Task<void> destroy_own_runtime(std::optional<Runtime>& rt) {
    rt.reset();
    co_return;
}

// Returns the refusal as text, so the caller can check the wording even when the attempt was made
// on another thread.
std::string replace(Runtime& rt) {
    try {
        rt = Builder::new_current_thread().build();
        return "replaced";
    } catch (const std::logic_error& e) {
        return e.what();
    }
}

Task<void> replace_own_runtime(Runtime& rt, std::string& refusal) {
    refusal = replace(rt);
    co_return;
}

// Blocks its runtime's thread while another thread tries to replace the runtime.
Task<void> replaced_from_another_thread(Runtime& rt, std::string& refusal) {
    // Joining here holds the runtime's thread inside this task, so its run loop is in progress
    // during the whole attempt. The join also makes the text written by the other thread visible
    // to the test.
    std::thread other([&] { refusal = replace(rt); });
    other.join();
    co_return;
}

// Destroying or replacing a runtime while its run loop runs would free the scheduler (and the
// running task's own frame) under that loop.
TEST(Runtime, ReplacingARuntimeWhileItRunsIsRefusedAndItRunsOn) {
    // A function pointer lets both ways of replacing the runtime share the checks below.
    struct Case {
        const char* where;
        Task<void> (*attempt)(Runtime&, std::string&);
        const char* message;
    };
    for (const Case c :
         {Case{"from one of its tasks", replace_own_runtime, "from inside one of its own tasks"},
          Case{"from another thread", replaced_from_another_thread, "while another thread runs"}}) {
        SCOPED_TRACE(c.where);
        auto rt = Builder::new_current_thread().build();
        std::string refusal;
        rt.block_on(c.attempt(rt, refusal));
        EXPECT_NE(refusal.find(c.message), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("let its block_on return first"), std::string::npos) << refusal;
        EXPECT_EQ(rt.block_on(block_on_value()), 7) << "the refused runtime still works";
    }
}

// Assignment refuses by throwing, but destruction ends the process. `EXPECT_DEATH` therefore runs
// the block in a child process and looks for the message in its error output.
TEST(RuntimeDeathTest, DestroyingARuntimeFromInsideOneOfItsOwnTasksStopsWithAClearMessage) {
    EXPECT_DEATH(
        {
            std::optional<Runtime> rt(Builder::new_current_thread().build());
            rt->block_on(destroy_own_runtime(rt));
        },
        "a runtime was destroyed from inside one of its own tasks");
}

// Ends at once, but for the last one, which meets the root at the barrier.
Task<int> count_and_end(std::shared_ptr<Barrier> barrier, std::atomic<int>& ran, int last) {
    // `fetch_add` returns the count before the addition, so adding 1 gives this task's own number.
    // With 2000 tasks, only the one that reads 1999 goes on to the barrier.
    if (ran.fetch_add(1) + 1 == last) co_await barrier->wait();
    co_return 1;
}

// The flag is set from inside the task, so the spawner starts only once the runtime is running.
// Waiting at the barrier then keeps `block_on` from returning until the last remote task has
// arrived.
Task<void> wait_for_remote_spawns(std::shared_ptr<Barrier> barrier, std::atomic<bool>& running) {
    running.store(true);
    co_await barrier->wait();
}

// Another thread hands tasks to a running runtime while the runtime's own tasks end (and leave
// its list of unfinished tasks) on its thread.
TEST(Runtime, AnotherThreadCanSpawnOnARunningRuntime) {
    constexpr int tasks = 2000;
    auto rt = Builder::new_current_thread().build();
    // Two parties: the root task and the last of the spawned ones.
    auto barrier = std::make_shared<Barrier>(2);
    std::atomic<bool> running{false};
    std::atomic<int> ran{0};
    // Filled on the spawner's thread and read here only after the join, so it needs no lock.
    std::vector<JoinHandle<int>> handles;
    std::thread spawner([&] {
        while (!running.load()) std::this_thread::yield();
        for (int i = 0; i < tasks; ++i) {
            handles.push_back(rt.spawn(count_and_end(barrier, ran, tasks)));
        }
    });
    rt.block_on(wait_for_remote_spawns(barrier, running));
    // The last task can reach the barrier before its handle has been stored, so `block_on`
    // returning does not mean that the vector is complete.
    spawner.join();
    EXPECT_EQ(ran.load(), tasks);
    // Every task yields 1, so the total is 2000 only if each one ended with its output; a failed
    // or cancelled task would throw from the await instead.
    auto sum = [](std::vector<JoinHandle<int>>& all) -> Task<int> {
        int total = 0;
        for (auto& h : all) total += co_await std::move(h);
        co_return total;
    };
    EXPECT_EQ(rt.block_on(sum(handles)), tasks) << "every remotely spawned task ended";
}

}  // namespace
}  // namespace inflight::runtime
