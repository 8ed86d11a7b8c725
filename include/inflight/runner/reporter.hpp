#pragma once

#include "inflight/runner/outcome.hpp"

namespace inflight::runner {

/// Receives a run's events, one call per event, always from the thread that called the executor,
/// so an implementation needs no locking of its own. Calls come in this order: `run_started`
/// once, `test_finished` once per selected test in the order the tests finish (ignored tests
/// included), then `run_finished` once.
class Reporter {
public:
    virtual ~Reporter() = default;

    virtual void run_started(const RunPlan& plan) = 0;
    virtual void test_finished(const TestOutcome& outcome) = 0;
    virtual void run_finished(const RunSummary& summary) = 0;
};

}  // namespace inflight::runner
