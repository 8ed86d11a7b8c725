/*
 * Checks how a test's kind, ignored mark and name, together with the options, decide whether it
 * runs, is ignored or is filtered out. The first test puts single descriptors through `classify`,
 * one row per combination. The second gives a whole table to `select_tests` and compares the
 * results position by position.
 */
#include "inflight/runner/selection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace inflight::runner {
namespace {

void nothing() {
}

// Positional values: name, ignored, should_abort, kind, location, function.
constexpr TestDescriptor plain{"u::plain", false, false, TestKind::test, {}, nothing};
constexpr TestDescriptor ignored{"u::ignored", true, false, TestKind::test, {}, nothing};
constexpr TestDescriptor bench{"u::bench", false, false, TestKind::benchmark, {}, nothing};
constexpr TestDescriptor ignored_bench{"u::ignored_bench",  true, false,
                                       TestKind::benchmark, {},   nothing};

// Without filters no name is ruled out, so the rows that leave them off test only the kind and the
// ignored policy.
Options with(IgnoredTests policy, bool run_benchmarks, std::vector<std::string> filters = {}) {
    Options options;
    options.ignored = policy;
    options.bench = run_benchmarks;
    options.filters = std::move(filters);
    return options;
}

// Points at the descriptor instead of copying it, which works because the descriptors live at
// namespace scope.
struct Case {
    const TestDescriptor* test;
    Options options;
    Disposition expected;
};

TEST(Selection, kind_ignored_mark_and_name_decide_each_entry) {
    using enum Disposition;
    // The name filter outranks the ignored mark: `u::ignored` under `report` with the filter
    // `plain` is filtered out, not reported as ignored. That same filter selects `u::plain`, so
    // part of the name is enough.
    const std::vector<Case> cases{
        {&plain, with(IgnoredTests::report, false), run},
        {&ignored, with(IgnoredTests::report, false), ignore},
        {&bench, with(IgnoredTests::report, false), filtered_out},
        {&plain, with(IgnoredTests::only, false), filtered_out},
        {&ignored, with(IgnoredTests::only, false), run},
        {&plain, with(IgnoredTests::include, false), run},
        {&ignored, with(IgnoredTests::include, false), run},
        {&plain, with(IgnoredTests::report, true), filtered_out},
        {&bench, with(IgnoredTests::report, true), run},
        {&ignored_bench, with(IgnoredTests::report, true), ignore},
        {&ignored_bench, with(IgnoredTests::include, true), run},
        {&ignored, with(IgnoredTests::report, false, {"plain"}), filtered_out},
        {&ignored, with(IgnoredTests::include, false, {"plain"}), filtered_out},
        {&plain, with(IgnoredTests::report, false, {"plain"}), run},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(*c.test, c.options), c.expected)
            << c.test->name << " with ignored policy " << static_cast<int>(c.options.ignored)
            << (c.options.bench ? ", --bench" : "") << ", " << c.options.filters.size()
            << " filter(s)";
    }
}

TEST(Selection, select_tests_classifies_every_entry_in_table_order) {
    constexpr std::array table{plain, ignored, bench};
    Options options;
    // The skip removes `u::plain`. The other two results come from the default options, which
    // report ignored tests and leave benchmarks out.
    options.skips = {"plain"};
    EXPECT_EQ(
        select_tests(table, options),
        (std::vector{Disposition::filtered_out, Disposition::ignore, Disposition::filtered_out}));
}

}  // namespace
}  // namespace inflight::runner
