#pragma once

#include "inflight/runner/reporter.hpp"

#include <iosfwd>

namespace inflight::runner {

/// The human-readable report: a line announcing the run, a line per test as it finishes (flushed
/// at once, so a slow test shows who is still running), then the failures with their full
/// messages, the failed names, and the closing line
/// `test result: ok. 8 passed, 0 failed, 0 ignored, 0 filtered out; finished in 0.05s`.
/// Everything after the per-test lines is in table order.
class ConsoleReporter final : public Reporter {
public:
    /// `out` must outlive the reporter. With `color`, verdicts carry ANSI colour codes.
    ConsoleReporter(std::ostream& out, bool color) : out_(out), color_(color) {}

    void run_started(const RunPlan& plan) override;
    void test_finished(const TestOutcome& outcome) override;
    void run_finished(const RunSummary& summary) override;

private:
    std::ostream& out_;
    bool color_;
};

}  // namespace inflight::runner
