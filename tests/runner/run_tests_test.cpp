/*
 * Drives run_tests over the sample table and checks what a caller can see: the exit status, both
 * output streams and which sample tests ran. The run helper puts these into one Observed value for
 * each command line, and other helpers cut the report into lines or blank out its timings so that
 * it can be compared. The sample tests log their names in state shared by the process, so run
 * clears the log before each call and reads it afterwards.
 */
#include "inflight/runner/run_tests.hpp"

#include "sample_tests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::runner {
namespace {

// Stands for the terminal facts that a real program would ask its surroundings for. By default the
// output is not a terminal, so reports come without colour.
struct Terminal {
    bool is_terminal = false;
    bool no_color = false;
};

struct Observed {
    int status;
    std::string out;
    std::string err;
    // Holds the short names that the sample bodies logged, in the order logged; a test that was
    // passed over as ignored leaves no entry.
    std::vector<std::string> ran;
};

// Without a version the sample program refuses --version, which the test of refused command lines
// relies on.
Observed run(std::vector<std::string_view> args, Terminal terminal = {},
             std::string_view version = {}) {
    samples::forget_runs();
    std::ostringstream out;
    std::ostringstream err;
    const Environment env{.out = out,
                          .err = err,
                          .out_is_terminal = terminal.is_terminal,
                          .no_color = terminal.no_color,
                          .program_name = "samples",
                          .version = version};
    const int status = run_tests(samples::verdict_table(), args, env);
    return Observed{status, out.str(), err.str(), samples::runs()};
}

std::string joined(const std::vector<std::string_view>& args) {
    std::string text;
    for (const std::string_view arg : args) text += "[" + std::string(arg) + "]";
    return text;
}

// std::getline drops the line ends, keeps blank lines as empty strings and yields nothing after
// the final newline, so back() is the closing line of a report.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The report with its timings replaced by '#', so that it can be compared whole.
std::string without_timings(const std::string& report) {
    // Static, so that each pattern is compiled once. A line with (12 ms) becomes (# ms), and
    // finished in 0.05s becomes finished in #s; the total needs exactly two decimals to match.
    static const std::regex per_test(R"(\(\d+ ms\))");
    static const std::regex total(R"(finished in \d+\.\d\ds)");
    return std::regex_replace(std::regex_replace(report, per_test, "(# ms)"), total,
                              "finished in #s");
}

// Used with regex_match, so the line must fit from end to end: colour codes or a total without two
// decimals would fail.
const std::regex closing_line(
    R"(test result: (ok|FAILED)\. (\d+) passed, (\d+) failed, (\d+) ignored, (\d+) filtered out; finished in \d+\.\d\ds)");

struct Selected {
    std::vector<std::string_view> args;
    int status;
    std::string closing;  // the closing line up to "; finished"
    std::vector<std::string> ran;
};

TEST(RunTests, the_command_line_decides_which_tests_run_the_counts_and_the_status) {
    // What runs without options: not_ready is ignored by default and measures is a benchmark, so
    // neither is here.
    const std::vector<std::string> all_tests{"passes",
                                             "fails_with_message",
                                             "fails_with_lines",
                                             "throws_a_number",
                                             "aborts_as_expected",
                                             "returns_instead_of_aborting",
                                             "records_that_it_ran"};
    // The four counts add up to the nine entries of the table in each case. With verdicts as the
    // filter and fails and throws skipped, seven names match and three of them drop out; four
    // remain, two passed, one failed and one ignored, and 3 + 2 = 5 are filtered out. Without
    // --bench the benchmark counts as filtered out, and with --ignored so do the tests that are
    // not ignored. A selection of nothing still ends in ok and status 0.
    const std::vector<Selected> cases{
        {{}, 1, "FAILED. 3 passed, 4 failed, 1 ignored, 1 filtered out", all_tests},
        {{"--test-threads", "1"},
         1,
         "FAILED. 3 passed, 4 failed, 1 ignored, 1 filtered out",
         all_tests},
        {{"--test-threads=3"},
         1,
         "FAILED. 3 passed, 4 failed, 1 ignored, 1 filtered out",
         all_tests},
        {{"passes"}, 0, "ok. 1 passed, 0 failed, 0 ignored, 8 filtered out", {"passes"}},
        {{"fails", "records"},
         1,
         "FAILED. 1 passed, 2 failed, 0 ignored, 6 filtered out",
         {"fails_with_message", "fails_with_lines", "records_that_it_ran"}},
        {{"--exact", "passes"}, 0, "ok. 0 passed, 0 failed, 0 ignored, 9 filtered out", {}},
        {{"--exact", "samples::verdicts::passes"},
         0,
         "ok. 1 passed, 0 failed, 0 ignored, 8 filtered out",
         {"passes"}},
        {{"--skip", "verdicts"},
         0,
         "ok. 1 passed, 0 failed, 0 ignored, 8 filtered out",
         {"records_that_it_ran"}},
        {{"verdicts", "--skip=fails", "--skip", "throws"},
         1,
         "FAILED. 2 passed, 1 failed, 1 ignored, 5 filtered out",
         {"passes", "aborts_as_expected", "returns_instead_of_aborting"}},
        {{"--exact", "--skip", "fails"},
         1,
         "FAILED. 3 passed, 4 failed, 1 ignored, 1 filtered out",
         all_tests},
        {{"--ignored"}, 0, "ok. 1 passed, 0 failed, 0 ignored, 8 filtered out", {"not_ready"}},
        {{"--ignored", "passes"}, 0, "ok. 0 passed, 0 failed, 0 ignored, 9 filtered out", {}},
        {{"--include-ignored", "verdicts::p", "not_ready"},
         0,
         "ok. 2 passed, 0 failed, 0 ignored, 7 filtered out",
         {"passes", "not_ready"}},
        {{"--bench"}, 0, "ok. 1 passed, 0 failed, 0 ignored, 8 filtered out", {"measures"}},
        {{"no-such-test"}, 0, "ok. 0 passed, 0 failed, 0 ignored, 9 filtered out", {}},
        {{"--", "--list"}, 0, "ok. 0 passed, 0 failed, 0 ignored, 9 filtered out", {}},
    };
    for (const Selected& c : cases) {
        const Observed result = run(c.args);
        EXPECT_EQ(result.status, c.status) << joined(c.args);
        EXPECT_EQ(result.err, "") << joined(c.args);

        const std::vector<std::string> lines = lines_of(result.out);
        // back() on an empty vector is undefined, so the test must stop here if there was no
        // output.
        ASSERT_FALSE(lines.empty()) << joined(c.args);
        EXPECT_TRUE(std::regex_match(lines.back(), closing_line)) << lines.back();
        EXPECT_EQ(lines.back().substr(0, lines.back().find(';')), "test result: " + c.closing)
            << joined(c.args);

        // Several threads may log in a different order each time, so both sides are sorted. A test
        // that ran twice still shows as an extra entry.
        std::vector<std::string> ran = result.ran;
        std::vector<std::string> expected = c.ran;
        std::sort(ran.begin(), ran.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ran, expected) << joined(c.args);
    }
}

TEST(RunTests, a_run_where_nothing_is_selected_says_that_no_test_ran) {
    const Observed result = run({"no-such-test"});
    EXPECT_EQ(result.status, exit_status::success);
    EXPECT_TRUE(result.out.starts_with("running 0 tests\n")) << result.out;
}

TEST(RunTests, one_thread_reports_each_test_in_table_order_then_every_failure_in_full) {
    const Observed result = run({"--test-threads", "1"});
    // The count of 7 leaves out the ignored test, though that test has a line of its own. The
    // failures come after a blank line in table order, first with their messages and then as a
    // list of names. The source locations are part of the compared text, so a change to those in
    // the sample table has to be repeated here.
    EXPECT_EQ(without_timings(result.out), R"(running 7 tests
test samples::verdicts::passes ... ok (# ms)
test samples::verdicts::fails_with_message ... FAILED (# ms)
test samples::verdicts::fails_with_lines ... FAILED (# ms)
test samples::verdicts::throws_a_number ... FAILED (# ms)
test samples::verdicts::not_ready ... ignored
test samples::verdicts::aborts_as_expected ... ok (# ms)
test samples::verdicts::returns_instead_of_aborting ... FAILED (# ms)
test samples::other::records_that_it_ran ... ok (# ms)

failures:

---- samples::verdicts::fails_with_message (tests/runner/sample_tests.cpp:11:5) ----
expected 3, got 4

---- samples::verdicts::fails_with_lines (tests/runner/sample_tests.cpp:12:5) ----
first line
second line
    indented third line

---- samples::verdicts::throws_a_number (tests/runner/sample_tests.cpp:13:5) ----
test threw a non-standard exception

---- samples::verdicts::returns_instead_of_aborting (tests/runner/sample_tests.cpp:16:5) ----
test returned, but it was expected to throw

failures:
    samples::verdicts::fails_with_message
    samples::verdicts::fails_with_lines
    samples::verdicts::throws_a_number
    samples::verdicts::returns_instead_of_aborting

test result: FAILED. 3 passed, 4 failed, 1 ignored, 1 filtered out; finished in #s
)");
    EXPECT_EQ(result.ran,
              (std::vector<std::string>{"passes", "fails_with_message", "fails_with_lines",
                                        "throws_a_number", "aborts_as_expected",
                                        "returns_instead_of_aborting", "records_that_it_ran"}))
        << "one thread runs the tests one after another in table order";
}

TEST(RunTests, several_threads_may_reorder_the_test_lines_but_nothing_after_them) {
    const std::string sequential = without_timings(run({"--test-threads=1"}).out);
    const std::string parallel = without_timings(run({"--test-threads=4"}).out);

    // The per-test lines sit between the first line and the first blank line.
    const auto test_lines = [](const std::string& report) {
        std::vector<std::string> lines = lines_of(report.substr(0, report.find("\n\n")));
        // Drops the opening line, which differs: only the parallel run adds how many tests go at a
        // time.
        lines.erase(lines.begin());
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(test_lines(parallel), test_lines(sequential));
    // From the first blank line on, the text must be equal character for character, so failures
    // are shown in table order whatever order they finished in.
    EXPECT_EQ(parallel.substr(parallel.find("\n\n")), sequential.substr(sequential.find("\n\n")));
    EXPECT_TRUE(parallel.starts_with("running 7 tests, up to 4 at a time\n")) << parallel;
}

TEST(RunTests, list_prints_the_selection_with_kinds_and_a_count_and_runs_nothing) {
    struct Listing {
        std::vector<std::string_view> args;
        std::string expected;
    };
    // A listing ends with a blank line and the totals, so an empty selection begins with a line
    // break. A total of one takes the singular. Ignored tests are listed by default, which makes
    // 8, while the benchmark is listed only with --bench, and then alone.
    const std::vector<Listing> cases{
        {{"--list"},
         "samples::verdicts::passes: test\n"
         "samples::verdicts::fails_with_message: test\n"
         "samples::verdicts::fails_with_lines: test\n"
         "samples::verdicts::throws_a_number: test\n"
         "samples::verdicts::not_ready: test\n"
         "samples::verdicts::aborts_as_expected: test\n"
         "samples::verdicts::returns_instead_of_aborting: test\n"
         "samples::other::records_that_it_ran: test\n"
         "\n8 tests, 0 benchmarks\n"},
        {{"--list", "--bench"}, "samples::bench::measures: benchmark\n\n0 tests, 1 benchmark\n"},
        {{"--list", "--ignored"}, "samples::verdicts::not_ready: test\n\n1 test, 0 benchmarks\n"},
        {{"fails", "--list", "--skip=lines"},
         "samples::verdicts::fails_with_message: test\n\n1 test, 0 benchmarks\n"},
        {{"--list", "nothing"}, "\n0 tests, 0 benchmarks\n"},
    };
    for (const Listing& c : cases) {
        const Observed result = run(c.args);
        EXPECT_EQ(result.status, exit_status::success) << joined(c.args);
        EXPECT_EQ(result.out, c.expected) << joined(c.args);
        EXPECT_TRUE(result.ran.empty()) << joined(c.args);
    }
}

TEST(RunTests, help_prints_the_usage_on_standard_output_and_runs_nothing) {
    for (const std::string_view flag : {"--help", "-h"}) {
        // The help wins over the filter given before it, so passes is not run.
        const Observed result = run({"passes", flag});
        EXPECT_EQ(result.status, exit_status::success) << flag;
        EXPECT_TRUE(result.out.starts_with("usage: samples [OPTIONS]")) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.ran.empty()) << flag;
    }
}

TEST(RunTests, version_prints_the_programs_version_line_and_runs_nothing) {
    for (const std::vector<std::string_view>& args :
         std::vector<std::vector<std::string_view>>{{"--version"}, {"passes", "--version"}}) {
        // The braces stand for the default terminal, to reach the third parameter.
        const Observed result = run(args, {}, "samples 1.2.3");
        EXPECT_EQ(result.status, exit_status::success) << joined(args);
        EXPECT_EQ(result.out, "samples 1.2.3\n") << joined(args);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.ran.empty()) << joined(args);
    }
}

TEST(RunTests, a_refused_command_line_exits_with_2_runs_nothing_and_explains_on_stderr) {
    // The cases cover bad and missing values, unknown options, flags given a value and options
    // that exclude each other. A filter before the mistake does not save the line: passes must not
    // run.
    const std::vector<std::vector<std::string_view>> cases{
        {"--test-threads", "0"},
        {"--test-threads", "abc"},
        {"passes", "--test-threads"},
        {"--nope"},
        {"--color=pink"},
        {"--list=1"},
        {"--help=1"},
        {"--version=1"},
        {"passes", "--version"},  // the sample program has no version
        {"passes", "--skip"},
        {"--ignored", "--include-ignored"},
    };
    for (const std::vector<std::string_view>& args : cases) {
        const Observed result = run(args);
        EXPECT_EQ(result.status, exit_status::usage_error) << joined(args);
        EXPECT_EQ(result.out, "") << joined(args);
        EXPECT_TRUE(result.ran.empty()) << joined(args);
        const std::vector<std::string> lines = lines_of(result.err);
        // The three lines read below must exist: the reason, a blank line and the start of the
        // usage.
        ASSERT_GE(lines.size(), 3U) << joined(args);
        EXPECT_TRUE(lines[0].starts_with("samples: ")) << lines[0];
        EXPECT_EQ(lines[1], "");
        EXPECT_TRUE(lines[2].starts_with("usage: samples ")) << lines[2];
    }
}

TEST(RunTests, colour_appears_on_a_terminal_unless_no_color_is_set_or_the_option_overrides) {
    struct Case {
        std::vector<std::string_view> args;
        Terminal terminal;
        bool coloured;
    };
    // The option decides first, then no_color, then whether the output is a terminal: always gives
    // colour even with no_color set, while auto on a terminal gives it just as the default does.
    const std::vector<Case> cases{
        {{}, {.is_terminal = true, .no_color = false}, true},
        {{}, {.is_terminal = false, .no_color = false}, false},
        {{}, {.is_terminal = true, .no_color = true}, false},
        {{"--color", "always"}, {.is_terminal = false, .no_color = false}, true},
        {{"--color=always"}, {.is_terminal = true, .no_color = true}, true},
        {{"--color=never"}, {.is_terminal = true, .no_color = false}, false},
        {{"--color=auto"}, {.is_terminal = true, .no_color = false}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> args = c.args;
        args.push_back("verdicts");  // one of each verdict: passed, failed, ignored
        const Observed result = run(args, c.terminal);
        const std::string out = result.out;
        const bool green = out.find("\x1b[32mok\x1b[0m") != std::string::npos;
        const bool red = out.find("\x1b[31mFAILED\x1b[0m") != std::string::npos;
        const bool yellow = out.find("\x1b[33mignored\x1b[0m") != std::string::npos;
        // Missing one of the three colours does not rule out a single stray escape in a plain
        // report, so that is checked on its own.
        const bool any_escape = out.find('\x1b') != std::string::npos;
        EXPECT_EQ(green && red && yellow, c.coloured) << joined(c.args);
        EXPECT_EQ(any_escape, c.coloured) << joined(c.args);
    }
}

TEST(RunTests, the_closing_line_is_plain_text_even_when_coloured_apart_from_the_verdict) {
    const Observed result = run({"--color=always", "records"});
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    // The escapes enclose just the verdict word, so the rest of the line can be searched as plain
    // text. The filter picks one test, which leaves 1 passed and 8 filtered out.
    EXPECT_TRUE(lines.back().starts_with(
        "test result: \x1b[32mok\x1b[0m. 1 passed, 0 failed, 0 ignored, 8 filtered out; "))
        << lines.back();
}

}  // namespace
}  // namespace inflight::runner
