#pragma once

#include "inflight/runner/options.hpp"
#include "inflight/runner/test_descriptor.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace inflight::runner {

/// What a run does with one entry of the table.
enum class Disposition {
    run,           // selected and run
    ignore,        // selected, reported as ignored, not run
    filtered_out,  // not selected: left out by name, by kind or by the ignored-test policy
};

/// Decides one entry's fate from the options alone: its name against the filters and skips, its
/// kind against --bench, its ignored mark against --ignored / --include-ignored.
Disposition classify(const TestDescriptor& test, const Options& options);

/// `classify` for every entry, in table order.
std::vector<Disposition> select_tests(std::span<const TestDescriptor> tests,
                                      const Options& options);

}  // namespace inflight::runner
