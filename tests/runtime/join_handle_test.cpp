/*
 * Checks what awaiting a `JoinHandle` yields when the task returned or threw, and what happens to
 * the task when its handle is dropped or awaited late. Each test drives one root coroutine with
 * `block_on`, and that root spawns the tasks under test. Several checks rely on the
 * single-threaded order: spawned tasks start only once the root suspends, in the order they were
 * spawned.
 */
#include "inflight/runtime/join_handle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"
#include "support/alive.hpp"

namespace inflight::runtime {
namespace {

// Has no `what()`, so the join error must supply a text of its own.
struct NotAStdException {};

Task<int> ends_with(int how) {
    if (how == 1) throw std::runtime_error("boom");
    if (how == 2) throw NotAStdException{};
    co_return 5;
}

// Turns both outcomes into a string, so that one comparison in the test covers them.
Task<std::string> join_and_describe(int how) {
    auto handle = spawn(ends_with(how));
    try {
        co_return std::to_string(co_await std::move(handle));
    } catch (const JoinError& e) {
        co_return std::string(e.what());
    }
}

TEST(JoinHandle, YieldsTheOutputOrAJoinErrorNamingTheException) {
    struct Case {
        int how;
        std::string expected_suffix;
    };
    // Only the end of the text is compared, since what stands between `task ` and ` threw:` is not
    // fixed here.
    for (const Case& c :
         {Case{0, "5"}, Case{1, " threw: boom"}, Case{2, " threw: a non-standard exception"}}) {
        auto rt = Builder::new_current_thread().build();
        const std::string got = rt.block_on(join_and_describe(c.how));
        // Must stop the test on failure: with a shorter text the subtraction below would wrap
        // around and `substr` would throw.
        ASSERT_GE(got.size(), c.expected_suffix.size()) << got;
        EXPECT_EQ(got.substr(got.size() - c.expected_suffix.size()), c.expected_suffix) << got;
        if (c.how != 0) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix check.
            EXPECT_EQ(got.rfind("task ", 0), 0u) << got;
        }
    }
}

// Awaits the failing task first, so the value of the good one is fetched after the exception has
// already surfaced.
Task<int> failing_and_passing(int& passed) {
    auto bad = spawn(ends_with(1));
    auto good = spawn(ends_with(0));
    try {
        co_await std::move(bad);
    } catch (const JoinError& e) {
        EXPECT_NE(e.original(), nullptr);
    }
    passed = co_await std::move(good);
    co_return passed;
}

TEST(JoinHandle, AnExceptionNeverSpreadsBeyondItsOwnTask) {
    auto rt = Builder::new_current_thread().build();
    int passed = 0;
    EXPECT_EQ(rt.block_on(failing_and_passing(passed)), 5);
}

Task<void> detach_then_wait(bool& ran) {
    {
        // The flag is a parameter, not a capture: the lambda object dies at the end of this
        // statement, before the task runs, while parameters live in the coroutine's frame.
        auto dropped = spawn([](bool& r) -> Task<void> {
            r = true;
            co_return;
        }(ran));
    }
    // Queued behind the detached task, so waiting for this one gives that one its turn first.
    auto after = spawn(ends_with(0));
    co_await std::move(after);
}

TEST(JoinHandle, DroppingTheHandleDetachesTheTaskWhichStillRuns) {
    auto rt = Builder::new_current_thread().build();
    bool ran = false;
    rt.block_on(detach_then_wait(ran));
    EXPECT_TRUE(ran);
}

Task<int> holds_until_it_ends(std::shared_ptr<int> alive_count, int value) {
    const test_support::Alive held(alive_count);
    co_return value;
}

Task<int> spawned_state_outlives_its_frame(std::shared_ptr<int> alive_count) {
    auto handle = spawn(holds_until_it_ends(alive_count, 8));
    auto other = spawn(ends_with(0));
    co_await std::move(other);  // the first task has ended meanwhile
    // Its frame, with the parameter it held, is gone; the output waits for the handle.
    EXPECT_EQ(*alive_count, 0);
    // Only this coroutine's own parameter is left. The count of 0 above shows that the guard is
    // gone; this shows that the task's copy of the pointer is gone too.
    EXPECT_EQ(alive_count.use_count(), 1);
    EXPECT_TRUE(handle.is_finished());
    co_return co_await std::move(handle);
}

TEST(JoinHandle, AnEndedTaskReleasesWhatItHeldWhileItsOutputWaitsForTheHandle) {
    auto rt = Builder::new_current_thread().build();
    EXPECT_EQ(rt.block_on(spawned_state_outlives_its_frame(std::make_shared<int>(0))), 8);
}

}  // namespace
}  // namespace inflight::runtime
