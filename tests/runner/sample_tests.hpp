#pragma once

// A small table of sample tests with every kind of verdict, and a record of which of them ran,
// shared by the runner's tests and by the sample executable that checks real exit statuses.

#include "inflight/runner/test_descriptor.hpp"

#include <span>
#include <string>
#include <vector>

namespace inflight::runner::samples {

// In table order:
//   samples::verdicts::passes                        passes
//   samples::verdicts::fails_with_message            fails: "expected 3, got 4"
//   samples::verdicts::fails_with_lines              fails with a three-line message
//   samples::verdicts::throws_a_number               fails: throws an int
//   samples::verdicts::not_ready                     ignored (passes when run)
//   samples::verdicts::aborts_as_expected            should abort, throws: passes
//   samples::verdicts::returns_instead_of_aborting   should abort, returns: fails
//   samples::other::records_that_it_ran              passes
//   samples::bench::measures                         a benchmark (passes)
std::span<const TestDescriptor> verdict_table();

// The short names of the samples that ran since the last `forget_runs`, in the order they ran.
std::vector<std::string> runs();
void forget_runs();

// Records that the sample `name` ran; safe to call from several threads at once.
void record_run(std::string name);

}  // namespace inflight::runner::samples
