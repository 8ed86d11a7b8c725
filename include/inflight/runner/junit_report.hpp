#pragma once

#include "inflight/runner/outcome.hpp"

#include <string>
#include <string_view>

namespace inflight::runner {

/// The run as a JUnit XML document: one `testsuite` named `suite_name` with its tests, failures,
/// skipped counts and time, and one `testcase` per selected test. A testcase's classname is the
/// test's unit path (the name up to its last "::"; `suite_name` when there is none) and its name
/// the rest. Text is escaped for XML; bytes that XML cannot carry (control characters, invalid
/// UTF-8) are replaced, so the document always parses.
std::string format_junit(const RunSummary& summary, std::string_view suite_name);

}  // namespace inflight::runner
