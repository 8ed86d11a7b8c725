/*
 * Sample functions that pass, throw or return, gathered in a constexpr table that gives each one a
 * name and flags. Each function first records its short name through `record_run` and then ends
 * the way its entry calls for, so a caller can run the table and compare `runs()` with what it
 * meant to select. The record is shared by the whole process, so call `forget_runs` before a check
 * that must not see earlier entries.
 */
#include "sample_tests.hpp"

#include <array>
#include <mutex>
#include <stdexcept>

namespace inflight::runner::samples {

namespace {

std::mutex runs_mutex;
std::vector<std::string> recorded_runs;  // guarded by runs_mutex

void passes() {
    record_run("passes");
}

void fails_with_message() {
    record_run("fails_with_message");
    throw std::runtime_error("expected 3, got 4");
}

void fails_with_lines() {
    record_run("fails_with_lines");
    throw std::runtime_error("first line\nsecond line\n    indented third line");
}

// An int does not derive from `std::exception`, so a handler for that type alone does not catch
// it.
void throws_a_number() {
    record_run("throws_a_number");
    throw 42;
}

void not_ready() {
    record_run("not_ready");
}

void aborts_as_expected() {
    record_run("aborts_as_expected");
    throw std::logic_error("aborted on purpose");
}

void returns_instead_of_aborting() {
    record_run("returns_instead_of_aborting");
}

void records_that_it_ran() {
    record_run("records_that_it_ran");
}

void measures() {
    record_run("measures");
}

// The column range spans the name: `samples::verdicts::passes` has 25 characters, so it starts at
// column 5 and ends at 30. The line is whatever the table passes in.
constexpr TestDescriptor make(std::string_view name, std::uint32_t line, void (*function)(),
                              bool ignored = false, bool should_abort = false,
                              TestKind kind = TestKind::test) {
    return TestDescriptor{.name = name,
                          .ignored = ignored,
                          .should_abort = should_abort,
                          .kind = kind,
                          .location = {.file = "tests/runner/sample_tests.cpp",
                                       .start_line = line,
                                       .start_column = 5,
                                       .end_line = line,
                                       .end_column = 5 + static_cast<std::uint32_t>(name.size())},
                          .function = function};
}

// The flags are positional, `ignored` before `should_abort`, so the aborting entries must pass
// `false` first.
constexpr std::array verdicts{
    make("samples::verdicts::passes", 10, passes),
    make("samples::verdicts::fails_with_message", 11, fails_with_message),
    make("samples::verdicts::fails_with_lines", 12, fails_with_lines),
    make("samples::verdicts::throws_a_number", 13, throws_a_number),
    make("samples::verdicts::not_ready", 14, not_ready, /*ignored=*/true),
    make("samples::verdicts::aborts_as_expected", 15, aborts_as_expected, false,
         /*should_abort=*/true),
    make("samples::verdicts::returns_instead_of_aborting", 16, returns_instead_of_aborting, false,
         /*should_abort=*/true),
    make("samples::other::records_that_it_ran", 17, records_that_it_ran),
    make("samples::bench::measures", 18, measures, false, false, TestKind::benchmark),
};

}  // namespace

// The array has static storage, so the span stays valid for the rest of the program.
std::span<const TestDescriptor> verdict_table() {
    return verdicts;
}

// Returns a copy made under the lock, so the caller can walk it while samples go on recording.
std::vector<std::string> runs() {
    const std::lock_guard lock(runs_mutex);
    return recorded_runs;
}

void forget_runs() {
    const std::lock_guard lock(runs_mutex);
    recorded_runs.clear();
}

void record_run(std::string name) {
    const std::lock_guard lock(runs_mutex);
    recorded_runs.push_back(std::move(name));
}

}  // namespace inflight::runner::samples
