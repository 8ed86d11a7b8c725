#pragma once

#include "inflight/runner/outcome.hpp"
#include "inflight/runner/reporter.hpp"
#include "inflight/runner/selection.hpp"
#include "inflight/runner/test_descriptor.hpp"

#include <span>
#include <vector>

namespace inflight::runner {

/// Runs one test's function on the calling thread and judges it. Whatever the function throws
/// becomes the verdict and the message; only running out of memory for the message escapes.
TestOutcome run_one(const TestDescriptor& test);

/// Runs every entry marked `Disposition::run`, each on a fresh thread of its own, with at most
/// `max_threads` running at once, starting them in table order; entries marked
/// `Disposition::ignore` are reported without running. Reports each outcome to `reporter` as it
/// arrives, on the calling thread, and returns once every started thread has been joined. The
/// result holds the selected entries' outcomes in table order. With `max_threads` 1 the tests run
/// one after another in table order. Precondition: `dispositions.size() == tests.size()` and
/// `max_threads >= 1`.
std::vector<TestOutcome> execute(std::span<const TestDescriptor> tests,
                                 std::span<const Disposition> dispositions, unsigned max_threads,
                                 Reporter& reporter);

}  // namespace inflight::runner
