#include "inflight/combinators/shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

namespace inflight::combinators {
namespace {

using namespace std::chrono_literals;
using runtime::Builder;
using runtime::JoinHandle;
using runtime::spawn;
using runtime::Task;

// A value that counts its copies, to prove who copies and who takes the stored outcome.
struct Counted {
    std::shared_ptr<int> copies;
    int value = 0;
    Counted(std::shared_ptr<int> c, int v) : copies(std::move(c)), value(v) {}
    Counted(const Counted& other) : copies(other.copies), value(other.value) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) = delete;
};

Task<Counted> compute(std::shared_ptr<int> starts, std::shared_ptr<int> copies,
                      std::chrono::milliseconds delay) {
    ++*starts;
    if (delay > 0ms) co_await runtime::sleep(delay);
    co_return Counted(std::move(copies), 42);
}

Task<int> wait_copy(Shared<Counted> shared) {
    const Counted c = co_await shared;
    co_return c.value;
}

Task<int> wait_take(Shared<Counted> shared) {
    co_return (co_await std::move(shared)).value;
}

Task<void> many_waiters(std::shared_ptr<int> starts, std::shared_ptr<int> copies) {
    std::vector<JoinHandle<int>> handles;
    {
        Shared<Counted> shared(compute(starts, copies, 5ms));
        for (int i = 0; i < 9; ++i) handles.push_back(spawn(wait_copy(shared)));
        handles.push_back(spawn(wait_take(std::move(shared))));
    }
    for (auto& h : handles) EXPECT_EQ(co_await std::move(h), 42);
}

TEST(Shared, StartsOnceUnderManyWaitersAndEachGetsItsOwnCopy) {
    auto rt = Builder::new_current_thread().enable_time().build();
    auto starts = std::make_shared<int>(0);
    auto copies = std::make_shared<int>(0);
    rt.block_on(many_waiters(starts, copies));
    EXPECT_EQ(*starts, 1);
    // Nine waiters copy into their results; the tenth holds the last handle and takes the
    // stored value.
    EXPECT_EQ(*copies, 9);
}

Task<int> last_handle_takes(std::shared_ptr<int> copies) {
    Shared<Counted> shared(compute(std::make_shared<int>(0), copies, 0ms));
    co_return (co_await std::move(shared)).value;
}

TEST(Shared, TheLastHandleTakesTheStoredOutcomeWithoutACopy) {
    auto rt = Builder::new_current_thread().build();
    auto copies = std::make_shared<int>(0);
    EXPECT_EQ(rt.block_on(last_handle_takes(copies)), 42);
    EXPECT_EQ(*copies, 0);
}

Task<int> step(std::vector<std::string>& log) {
    log.push_back("computation");
    co_await runtime::sleep(1ms);
    co_return 1;
}

Task<void> other(std::vector<std::string>& log) {
    log.push_back("other task");
    co_return;
}

Task<void> first_wait_drives_inline(std::vector<std::string>& log) {
    Shared<int> shared(step(log));
    auto bystander = spawn(other(log));
    log.push_back("created");
    EXPECT_EQ(shared.peek(), nullptr);
    co_await shared;
    log.push_back("done");
    const int* peeked = shared.peek();
    EXPECT_NE(peeked, nullptr);
    EXPECT_EQ(peeked ? *peeked : -1, 1);
    co_await std::move(bystander);
}

TEST(Shared, TheFirstWaitStartsTheComputationInlineAndPeekSeesOnlyAFinishedOne) {
    auto rt = Builder::new_current_thread().enable_time().build();
    std::vector<std::string> log;
    rt.block_on(first_wait_drives_inline(log));
    EXPECT_EQ(log, (std::vector<std::string>{"created", "computation", "other task", "done"}));
}

Task<int> fails_after(std::chrono::milliseconds delay) {
    co_await runtime::sleep(delay);
    throw std::runtime_error("computation failed");
}

Task<std::string> wait_message(Shared<int> shared) {
    try {
        co_await shared;
        co_return "no error";
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
}

Task<void> abort_reaches_everyone() {
    Shared<int> shared(fails_after(2ms));
    auto a = spawn(wait_message(shared));
    auto b = spawn(wait_message(shared));
    EXPECT_EQ(co_await std::move(a), "computation failed");
    EXPECT_EQ(co_await std::move(b), "computation failed");
    // Later waits and peeks rethrow too.
    EXPECT_EQ(co_await wait_message(shared), "computation failed");
    EXPECT_THROW((void)shared.peek(), std::runtime_error);
}

TEST(Shared, AComputationThatThrowsAbortsPresentAndLaterWaitersAndPeeks) {
    auto rt = Builder::new_current_thread().enable_time().build();
    rt.block_on(abort_reaches_everyone());
}

using test_support::Alive;

Task<int> sleeps_long(std::shared_ptr<int> alive) {
    Alive guard(std::move(alive));
    co_await runtime::sleep(24h);
    co_return 0;
}

Task<void> waiter_gives_up(Shared<int> shared) {
    co_await shared;
}

Task<void> release_while_sleeping(std::shared_ptr<int> alive) {
    {
        Shared<int> shared(sleeps_long(alive));
        auto waiter = spawn(waiter_gives_up(shared));
        co_await runtime::sleep(1ms);
        EXPECT_EQ(*alive, 1);
    }
    // The waiter task still holds a handle; it lives until the runtime shuts down.
}

TEST(Shared, ReleasingTheLastHandleDestroysAnUnfinishedComputation) {
    auto alive = std::make_shared<int>(0);
    {
        auto rt = Builder::new_current_thread().enable_time().build();
        rt.block_on(release_while_sleeping(alive));
        EXPECT_EQ(*alive, 1);
    }
    EXPECT_EQ(*alive, 0);
    {
        auto rt = Builder::new_current_thread().enable_time().build();
        auto direct = [](std::shared_ptr<int> a) -> Task<void> {
            Shared<int> shared(sleeps_long(a));
            auto waiter = spawn(waiter_gives_up(shared));
            co_await runtime::sleep(1ms);
        };
        rt.block_on(direct(alive));
        EXPECT_EQ(*alive, 1);
    }
    EXPECT_EQ(*alive, 0);
}

Task<int> slow_value() {
    co_await runtime::sleep(20ms);
    co_return 7;
}

TEST(Shared, AWaiterOnAnotherThreadsRuntimeIsResumedOnItsOwnThread) {
    Shared<int> shared(slow_value());
    std::atomic<bool> first_registered{false};
    std::thread::id resumed_on;
    int other_value = 0;
    std::thread other([&] {
        auto rt = Builder::new_current_thread().enable_time().build();
        auto body = [](Shared<int> s, std::thread::id& where,
                       std::atomic<bool>& ready) -> Task<int> {
            while (!ready.load()) co_await runtime::sleep(1ms);
            const int v = co_await s;
            where = std::this_thread::get_id();
            co_return v;
        };
        other_value = rt.block_on(body(shared, resumed_on, first_registered));
    });
    auto rt = Builder::new_current_thread().enable_time().build();
    auto driver = [](Shared<int> s, std::atomic<bool>& ready) -> Task<int> {
        ready.store(true);
        co_return co_await s;  // drives the computation on this thread's runtime
    };
    EXPECT_EQ(rt.block_on(driver(shared, first_registered)), 7);
    const std::thread::id other_id = other.get_id();
    other.join();
    EXPECT_EQ(other_value, 7);
    EXPECT_EQ(resumed_on, other_id);
}

TEST(Shared, WaitersElsewhereGetAClearErrorWhenTheDrivingRuntimeShutsDown) {
    Shared<int> shared(sleeps_long(std::make_shared<int>(0)));
    {
        auto rt = Builder::new_current_thread().enable_time().build();
        auto start = [](Shared<int> s) -> Task<void> {
            auto driver = spawn(waiter_gives_up(s));
            co_await runtime::sleep(1ms);  // the computation now sleeps on this runtime's timer
        };
        rt.block_on(start(shared));
    }
    auto rt = Builder::new_current_thread().enable_time().build();
    EXPECT_THROW(rt.block_on(waiter_gives_up(shared)), ComputationLost);
}

// Starts `task` on this thread's runtime and leaves it at its first suspension, owned by the
// caller, who may destroy it there.
void start_without_awaiting(Task<void>& task) {
    task.handle().resume();
}

Task<void> release_the_last_handle_while_parked(std::shared_ptr<int> alive, int& after_release) {
    std::optional<Shared<int>> shared(Shared<int>(sleeps_long(alive)));
    Task<void> waiter = waiter_gives_up(*shared);
    start_without_awaiting(waiter);  // drives the computation onto its 24-hour timer
    EXPECT_EQ(*alive, 1);
    waiter = Task<void>();  // withdraws the waiter and its handle
    shared.reset();         // the last handle
    after_release = *alive;
    co_await runtime::sleep(1ms);  // the runtime runs on
}

TEST(Shared, ReleasingTheLastHandleOfAParkedComputationDestroysItAtOnce) {
    auto alive = std::make_shared<int>(0);
    auto rt = Builder::new_current_thread().enable_time().build();
    int after_release = -1;
    rt.block_on(release_the_last_handle_while_parked(alive, after_release));
    EXPECT_EQ(after_release, 0) << "the frame must go with the last handle, not with the runtime";
}

Task<int> gated(std::shared_ptr<runtime::Barrier> gate, std::shared_ptr<int> alive) {
    Alive guard(std::move(alive));
    co_await gate->wait();
    co_return 7;
}

Task<int> wait_on_borrowed(std::optional<Shared<int>>& holder) {
    co_return co_await *holder;
}

// `co_await shared` on a handle that is destroyed elsewhere while the wait is parked: the wait
// keeps the computation alive and still gets its outcome.
Task<int> borrowed_handle_destroyed_during_the_wait(std::shared_ptr<int> alive) {
    auto gate = std::make_shared<runtime::Barrier>(2);
    std::optional<Shared<int>> holder(Shared<int>(gated(gate, alive)));
    auto waiter = spawn(wait_on_borrowed(holder));
    co_await runtime::sleep(1ns);  // the waiter starts the computation, which parks on the gate
    holder.reset();
    EXPECT_EQ(*alive, 1) << "the parked wait holds the computation";
    if (*alive == 0) co_return -1;  // nothing would wake the waiter
    co_await gate->wait();
    co_return co_await std::move(waiter);
}

TEST(Shared, AWaitKeepsTheComputationAliveWhenTheHandleItAwaitsIsDestroyed) {
    auto alive = std::make_shared<int>(0);
    {
        auto rt = Builder::new_current_thread().enable_time().build();
        EXPECT_EQ(rt.block_on(borrowed_handle_destroyed_during_the_wait(alive)), 7);
    }
    EXPECT_EQ(*alive, 0);
}

// Starts the computation on this thread's runtime and leaves it parked on that runtime's timer.
Task<void> start_on_this_runtime(Shared<int> shared) {
    auto driver = spawn(waiter_gives_up(std::move(shared)));
    co_await runtime::sleep(1ms);
}

Task<std::string> outcome_text(Shared<int> shared, std::promise<void>* registered) {
    auto waiter = spawn(wait_message(std::move(shared)));
    co_await runtime::sleep(1ms);  // the waiter is parked now
    if (registered) registered->set_value();
    try {
        co_return co_await std::move(waiter);
    } catch (const runtime::JoinError& e) {
        co_return e.what();
    }
}

// The runtime that drives a computation is alive but no longer running: a waiter on another
// runtime, parked before it stopped or arriving after, is told at once instead of waiting for
// a runtime that nobody drives.
TEST(Shared, WaitersElsewhereGetAClearErrorWhenTheDrivingRuntimeStopsRunning) {
    const std::string lost = ComputationLost().what();
    for (const bool parked_first : {true, false}) {
        SCOPED_TRACE(parked_first ? "parked before it stopped" : "arriving after it stopped");
        Shared<int> shared(sleeps_long(std::make_shared<int>(0)));
        std::promise<void> started;
        std::promise<void> registered;
        std::promise<void> may_finish;
        std::thread home([&] {
            auto rt = Builder::new_current_thread().enable_time().build();
            // Parked first: the other runtime's waiter registers before this block_on returns.
            auto body = [](Shared<int> s, std::promise<void>* on_start,
                           std::promise<void>* on_register) -> Task<void> {
                Task<void> start = start_on_this_runtime(std::move(s));
                co_await std::move(start);
                if (!on_register) co_return;
                on_start->set_value();
                on_register->get_future().wait();
            };
            rt.block_on(body(shared, &started, parked_first ? &registered : nullptr));
            if (!parked_first) started.set_value();
            // Alive and idle until the other runtime's waiter has its answer.
            may_finish.get_future().wait();
        });
        started.get_future().wait();
        auto rt = Builder::new_current_thread().enable_time().build();
        EXPECT_EQ(rt.block_on(outcome_text(shared, parked_first ? &registered : nullptr)), lost);
        may_finish.set_value();
        home.join();
    }
}

#ifndef NDEBUG
// Stands for a change that breaks the computation's invariants: a wake, or a loss, delivered
// while the computation is being driven.
Task<int> breaks_its_drive(bool lose) {
    runtime::detail::Driver* self = runtime::detail::current_driver();
    if (lose) {
        self->lost();
    } else {
        self->resume_parked({});
    }
    co_return 1;
}

Task<int> drive(Shared<int> shared) {
    co_return co_await shared;
}
#endif

TEST(SharedDeathTest, DebugBuildsStopWhenAComputationIsWokenOrLostDuringItsDrive) {
#ifdef NDEBUG
    GTEST_SKIP() << "these checks are in debug builds only";
#else
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "lost" : "woken");
        EXPECT_DEATH(
            {
                auto rt = Builder::new_current_thread().build();
                rt.block_on(drive(Shared<int>(breaks_its_drive(lose))));
            },
            lose ? "a shared computation was lost while it was being driven"
                 : "a shared computation was woken while it was being driven");
    }
#endif
}

}  // namespace
}  // namespace inflight::combinators
