/*
 * Makes checks fail on purpose and compares the text they throw with the wording expected. Direct
 * checks run inside failure_of, which turns the exception into a string. The join check needs a
 * runtime, so its failing task is spawned and awaited under block_on, and the exception is caught
 * outside that call. The last test pins how scenario URLs are formed.
 */
#include "inflight/tests/checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/tests/frame.hpp"

namespace inflight::tests {
namespace {

// Returns the message of a CheckFailure, or "passed" if the check returned; an exception of
// another type escapes and fails the test.
template <class F>
std::string failure_of(F&& check) {
    try {
        check();
    } catch (const CheckFailure& failure) {
        return failure.what();
    }
    return "passed";
}

TEST(Checks, ReportTheirFailuresInTheirFixedForms) {
    struct Holder {
        bool is_ok() const { return false; }
    } result;
    const std::vector<std::uint8_t> got{1, 2, 3};
    const std::vector<std::uint8_t> want{0xAB};
    // The macro quotes its argument as written, so renaming `result` changes the expected text.
    EXPECT_EQ(failure_of([&] { INFLIGHT_CHECK(result.is_ok()); }),
              "assertion failed: result.is_ok()");
    EXPECT_EQ(failure_of([&] { check_eq(std::size_t{2}, std::size_t{1}); }),
              "assertion `left == right` failed\n  left: 2\n right: 1");
    EXPECT_EQ(
        failure_of([&] { check_eq(std::size_t{1}, std::size_t{0}, "entry should be cleaned up"); }),
        "assertion `left == right` failed: entry should be cleaned up\n  left: 1\n right: 0");
    // Bytes print in decimal: 0xAB comes out as 171.
    EXPECT_EQ(failure_of([&] { check_eq(got, want); }),
              "assertion `left == right` failed\n  left: [1, 2, 3]\n right: [171]");
    EXPECT_EQ(
        failure_of([&] { check_eq(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}); }),
        "passed");
}

// The co_return is never reached, but it makes this a coroutine, so the exception is raised inside
// the task.
runtime::Task<int> throws_boom() {
    throw std::runtime_error("boom");
    co_return 0;
}

runtime::Task<void> join_a_failed_task() {
    auto handle = runtime::spawn(throws_boom());
    (void)co_await joined(std::move(handle));
}

TEST(Checks, AJoinCheckReportsTheTaskThatThrew) {
    auto rt = runtime::Builder::new_current_thread().build();
    try {
        rt.block_on(join_a_failed_task());
        FAIL() << "expected a failure";
    } catch (const CheckFailure& failure) {
        const std::string message = failure.what();
        EXPECT_EQ(message.rfind("task panicked: ", 0), 0u) << message;
        EXPECT_NE(message.find("boom"), std::string::npos) << message;
    }
}

TEST(Frame, ScenarioUrlsShareOnePlaceholderHost) {
    EXPECT_EQ(scenario_url("/a"), "https://example.com/a");
    EXPECT_EQ(scenario_url(""), "https://example.com");
}

}  // namespace
}  // namespace inflight::tests
