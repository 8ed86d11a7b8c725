#pragma once

#include <array>

#include "inflight/runner/test_descriptor.hpp"

namespace inflight::tests {

/// The scenario table: the eight scenarios in byte order of their runner names.
extern const std::array<runner::TestDescriptor, 8> scenario_table;

/// The suite's main function: hands the scenario table and the command line to the runner and
/// returns its verdict as the exit status.
int main(int argc, const char* const* argv);

}  // namespace inflight::tests
