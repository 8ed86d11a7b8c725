#include "inflight/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    for (auto& handle : handles) co_await std::move(handle);
}

TEST(Runtime, SpawnedTasksStartInSpawnOrderOnlyOnceTheSpawnerSuspends) {
    auto rt = Builder::new_current_thread().build();
    std::vector<int> order;
    rt.block_on(spawns_then_checks(order));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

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
    auto nested = [&]() -> Task<void> {
        EXPECT_THROW(inner.block_on(block_on_value()), std::logic_error);
        co_return;
    };
    rt.block_on(nested());
}

TEST(Runtime, SpawnOutsideARuntimeIsAClearError) {
    try {
        auto handle = spawn(block_on_value());
        FAIL() << "expected an error";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("Runtime::block_on"), std::string::npos);
    }
}

using test_support::Alive;

Task<void> sleeps_forever(std::shared_ptr<int> count) {
    Alive alive(std::move(count));
    co_await sleep(24h);
}

Task<void> spawn_sleepers(std::shared_ptr<int> count, std::vector<JoinHandle<void>>& handles) {
    for (int i = 0; i < 3; ++i) handles.push_back(spawn(sleeps_forever(count)));
    co_await sleep(1ms);  // lets the sleepers start
}

TEST(Runtime, ShutdownDestroysUnfinishedTasksAndTheirSleeps) {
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
    JoinHandle<int> remote = elsewhere.spawn(yields(99));
    JoinHandle<int> last = elsewhere.spawn(yields(0));
    std::thread other;
    auto body = [&]() -> Task<int> {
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

}  // namespace
}  // namespace inflight::runtime
