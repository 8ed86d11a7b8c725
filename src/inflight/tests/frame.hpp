#pragma once

#include "inflight/runtime/task.hpp"

namespace inflight::tests {

/// The placeholder host of every scenario URL; nothing is ever fetched from it.
inline constexpr const char* scenario_host = "https://example.com";

/// A scenario URL: the placeholder host followed by `path`.
std::string scenario_url(std::string_view path);

/// A scenario's body: an asynchronous operation that owns everything the scenario creates.
using ScenarioBody = runtime::Task<void> (*)();

/// Runs one scenario: creates the body (not started), builds a fresh single-threaded runtime with
/// the I/O and timer drivers, drives the body to completion on the calling thread, then releases
/// the runtime, the builder and the body, in that order, also when the body throws. A runtime
/// that cannot be built fails the scenario with "Failed building the Runtime: " and the reason.
void run_scenario(ScenarioBody body);

}  // namespace inflight::tests
