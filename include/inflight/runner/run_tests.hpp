#pragma once

#include "inflight/runner/test_descriptor.hpp"

#include <iosfwd>
#include <span>
#include <string_view>

namespace inflight::runner {

/// The exit statuses of a run.
namespace exit_status {
/// Every selected test passed (also when none was selected), or --help / --list / --version.
inline constexpr int success = 0;
/// At least one selected test failed.
inline constexpr int tests_failed = 1;
/// The command line could not be used; nothing ran.
inline constexpr int usage_error = 2;
/// The JUnit file could not be written (checked before the run, and again at the end).
inline constexpr int report_not_written = 3;
}  // namespace exit_status

/// The facts about the process that a run depends on, passed in so that tests can fake them.
struct Environment {
    std::ostream& out;
    std::ostream& err;
    /// Whether `out` is a terminal (colour is only automatic there).
    bool out_is_terminal = false;
    /// Whether NO_COLOR is set to a non-empty value.
    bool no_color = false;
    /// The name shown in the usage text and given to the JUnit test suite.
    std::string_view program_name = "inflight";
    /// The line --version prints, such as "inflight 0.1.0"; empty when the program has no version,
    /// and then --version is refused.
    std::string_view version = {};
};

/// Runs the table as the command line `args` (without the program name) asks, reporting to
/// `env.out` and refusing bad command lines on `env.err`; returns the exit status.
int run_tests(std::span<const TestDescriptor> tests, std::span<const std::string_view> args,
              const Environment& env);

/// The process entry: `main` hands over the static table and its command line, and returns the
/// result as its exit status. Reports to standard output; colour follows the terminal and NO_COLOR.
/// `version` is the line --version prints (see `Environment::version`).
int run_tests(std::span<const TestDescriptor> tests, int argc, const char* const* argv,
              std::string_view version = {});

}  // namespace inflight::runner
