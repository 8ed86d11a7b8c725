#pragma once

#include "inflight/runner/test_descriptor.hpp"

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace inflight::runner {

/// How a selected test ended.
enum class Verdict {
    passed,   // returned (or, for should_abort, threw)
    failed,   // threw (or, for should_abort, returned); `message` says why
    ignored,  // not run
};

/// The result of one selected test.
struct TestOutcome {
    /// Points into the caller's table, which outlives the run.
    const TestDescriptor* test = nullptr;
    Verdict verdict = Verdict::ignored;
    /// Why it failed, as the test put it (`what()`), possibly several lines; empty otherwise.
    std::string message;
    /// Time spent in the test's function; zero when it did not run.
    std::chrono::nanoseconds elapsed{};
};

/// What a run is about to do, known before the first test starts.
struct RunPlan {
    std::size_t to_run = 0;
    std::size_t ignored = 0;
    std::size_t filtered_out = 0;
    unsigned threads = 1;
};

/// The whole run once it is over. `passed + failed + ignored + filtered_out` is the table's size.
struct RunSummary {
    /// Every selected test (run or ignored), in table order.
    std::span<const TestOutcome> outcomes;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t filtered_out = 0;
    std::chrono::nanoseconds elapsed{};
};

}  // namespace inflight::runner
