#pragma once

#include <cstdint>
#include <string_view>

namespace inflight::runner {

/// What an entry of the table is: a test (run by default) or a benchmark (run only with `--bench`).
enum class TestKind {
    test,       // checked on every run
    benchmark,  // measured on request, one at a time by default
};

/// Where a test's name is declared, so that a failure can point at it.
struct SourceSpan {
    std::string_view file;
    std::uint32_t start_line;
    std::uint32_t start_column;
    std::uint32_t end_line;
    std::uint32_t end_column;
};

/// One entry of the static test table: an aggregate of literal types, so that a table is a
/// `constexpr` array whose order is the order in which tests are listed and reported.
///
/// The runner calls `function` on a thread of its own. A test passes when `function` returns and
/// fails when it throws; a `should_abort` test is the reverse. The runner never lets an exception
/// leave it, so a throwing test cannot end the process.
struct TestDescriptor {
    /// The units joined by "::", then the test's own name, e.g.
    /// "inflight::tests::error_does_not_latch".
    std::string_view name;
    /// Reported as ignored and not run, unless the command line asks for ignored tests.
    bool ignored;
    /// Expected to throw: passes when it throws, fails when it returns.
    bool should_abort;
    TestKind kind;
    SourceSpan location;
    void (*function)();
};

}  // namespace inflight::runner
