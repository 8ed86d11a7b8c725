// How the executable reports scenarios that fail: deliberately failing scenarios, built from the
// suite's own frame and checks, run through the runner beside two real scenarios.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runner/run_tests.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/tests/checks.hpp"
#include "inflight/tests/counting_factory.hpp"
#include "inflight/tests/frame.hpp"
#include "inflight/tests/suite.hpp"
#include "inflight/tests/test_error.hpp"

namespace inflight::tests {
namespace {

using runtime::Task;

// One call, then a count check that expects two fetches.
Task<void> count_check_fails() {
    InflightMap<TestError> map;
    FetchCounter counter = new_fetch_counter();
    CountingFactory factory(counter, Bytes{1});
    (void)co_await map.get_or_fetch(scenario_url("/once"), std::move(factory));
    check_eq(counter->load(), std::size_t{2}, "expected a second fetch");
}

// A truth check on a failure outcome that was expected to succeed.
Task<void> truth_check_fails() {
    InflightMap<TestError> map;
    CountingFactory factory(new_fetch_counter(), TestError{"boom"});
    FetchOutcome<TestError> result =
        co_await map.get_or_fetch(scenario_url("/fail"), std::move(factory));
    INFLIGHT_CHECK(result.is_ok());
}

Task<int> throws_boom() {
    throw std::runtime_error("boom");
    co_return 0;
}

// A spawned task that throws, seen through the join check.
Task<void> task_panics() {
    auto handle = runtime::spawn(throws_boom());
    (void)co_await joined(std::move(handle));
}

// A fetch that fails the way network code does: by throwing.
Task<FetchResult<TestError>> resetting_fetch(FetchCounter counter, std::string what) {
    counter->fetch_add(1);
    co_await runtime::sleep(std::chrono::milliseconds(1));
    throw std::runtime_error(what);
}

class ResettingFactory {
public:
    ResettingFactory(FetchCounter counter, std::string what)
        : counter_(std::move(counter)), what_(std::move(what)) {}
    Task<FetchResult<TestError>> operator()() && {
        return resetting_fetch(std::move(counter_), std::move(what_));
    }

private:
    FetchCounter counter_;
    std::string what_;
};

Task<std::string> thrown_by_call(std::shared_ptr<InflightMap<TestError>> map,
                                 ResettingFactory factory) {
    try {
        (void)co_await map->get_or_fetch(scenario_url("/reset"), std::move(factory));
    } catch (const std::exception& error) {
        co_return error.what();
    }
    co_return "no exception";
}

// Two callers share a fetch that throws; the next call fetches afresh, and the exception of that
// second fetch, not the first one's, fails the scenario.
Task<void> fetch_throws_afresh() {
    auto map = std::make_shared<InflightMap<TestError>>();
    FetchCounter counter = new_fetch_counter();
    auto first = runtime::spawn(thrown_by_call(map, ResettingFactory(counter, "socket reset")));
    auto second = runtime::spawn(thrown_by_call(map, ResettingFactory(counter, "unused")));
    const std::string first_thrown = co_await joined(std::move(first));
    const std::string second_thrown = co_await joined(std::move(second));
    INFLIGHT_CHECK(first_thrown == "socket reset");
    INFLIGHT_CHECK(second_thrown == "socket reset");
    check_eq(map->in_flight_count(), std::size_t{0}, "the failed fetch's entry is gone");
    ResettingFactory again(counter, "socket reset, second fetch");
    (void)co_await map->get_or_fetch(scenario_url("/reset"), std::move(again));
}

// A body that throws something that is not a std::exception.
Task<void> throws_non_standard() {
    throw 42;
    co_return;
}

void count_check_fails_entry() {
    run_scenario(count_check_fails);
}
void truth_check_fails_entry() {
    run_scenario(truth_check_fails);
}
void task_panics_entry() {
    run_scenario(task_panics);
}
void fetch_throws_afresh_entry() {
    run_scenario(fetch_throws_afresh);
}
void throws_non_standard_entry() {
    run_scenario(throws_non_standard);
}

// An entry declared at `line` of this file.
runner::TestDescriptor failing(std::string_view name, void (*function)(), std::uint32_t line) {
    return runner::TestDescriptor{
        name,
        false,
        false,
        runner::TestKind::test,
        runner::SourceSpan{"tests/suite/failure_paths_test.cpp", line, 1, line, 1},
        function};
}

const runner::TestDescriptor& real(std::string_view name) {
    for (const runner::TestDescriptor& test : scenario_table) {
        if (test.name == name) return test;
    }
    throw std::logic_error("no such scenario");
}

// The five failing scenarios between two real ones, in table order.
const std::array<runner::TestDescriptor, 7> table = {
    real("inflight::tests::error_does_not_latch"),
    failing("failing::count_check_fails", count_check_fails_entry, __LINE__),
    failing("failing::fetch_throws_afresh", fetch_throws_afresh_entry, __LINE__),
    failing("failing::task_panics", task_panics_entry, __LINE__),
    failing("failing::throws_non_standard", throws_non_standard_entry, __LINE__),
    failing("failing::truth_check_fails", truth_check_fails_entry, __LINE__),
    real("inflight::tests::ten_concurrent_callers_share_one_fetch"),
};

struct Expected {
    std::string_view name;
    std::string message;  // a regular expression for the whole failure message; empty: passes
};

TEST(FailurePaths, EachFailingScenarioReportsItsMessageAndFailsAloneOnAnyNumberOfThreads) {
    const std::vector<Expected> expected{
        {"inflight::tests::error_does_not_latch", ""},
        {"failing::count_check_fails",
         R"(assertion `left == right` failed: expected a second fetch\n  left: 1\n right: 2)"},
        {"failing::fetch_throws_afresh", "socket reset, second fetch"},
        {"failing::task_panics", R"(task panicked: task \d+ threw: boom)"},
        {"failing::throws_non_standard", "test threw a non-standard exception"},
        {"failing::truth_check_fails", R"(assertion failed: result\.is_ok\(\))"},
        {"inflight::tests::ten_concurrent_callers_share_one_fetch", ""},
    };
    for (const char* threads : {"1", "3", "7"}) {
        SCOPED_TRACE(std::string("--test-threads ") + threads);
        std::ostringstream out;
        std::ostringstream err;
        const runner::Environment env{.out = out, .err = err, .program_name = "failure_paths"};
        const std::array<std::string_view, 3> args{"--test-threads", threads, "--color=never"};
        const int status = runner::run_tests(table, args, env);
        const std::string report = out.str();

        EXPECT_EQ(status, runner::exit_status::tests_failed);
        EXPECT_EQ(err.str(), "");
        EXPECT_NE(report.find("test result: FAILED. 2 passed, 5 failed, 0 ignored, 0 filtered out"),
                  std::string::npos)
            << report;
        for (const Expected& test : expected) {
            const std::string name(test.name);
            const std::string verdict = test.message.empty() ? "ok" : "FAILED";
            EXPECT_TRUE(std::regex_search(
                report, std::regex("\ntest " + name + R"( \.\.\. )" + verdict + R"( \()")))
                << name << " should be " << verdict << " in:\n"
                << report;
            if (test.message.empty()) {
                EXPECT_EQ(report.find("---- " + name), std::string::npos) << report;
                continue;
            }
            // The failure section: its header line, then the whole message, then a blank line.
            const std::regex section("\n---- " + name + R"( \([^\n]*\) ----\n)" + test.message +
                                     "\n\n");
            EXPECT_TRUE(std::regex_search(report, section)) << name << " in:\n" << report;
        }
    }
}

}  // namespace
}  // namespace inflight::tests
