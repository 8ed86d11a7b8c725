/*
 * Turns a command line and a table of tests into a run with an exit status. The overload taking
 * argc and argv gathers the process's surroundings into an Environment and passes it to the other
 * one, which parses the options, gives each test a disposition, executes the selection while a
 * ConsoleReporter prints, and writes a JUnit report if a path was given. Dispositions are matched
 * to tests by index, so both sequences must keep the same order. Requests for help, the version or
 * a listing return before anything is executed.
 */
#include "inflight/runner/run_tests.hpp"

#include "inflight/runner/atomic_file.hpp"
#include "inflight/runner/console_reporter.hpp"
#include "inflight/runner/executor.hpp"
#include "inflight/runner/junit_report.hpp"
#include "inflight/runner/options.hpp"
#include "inflight/runner/selection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace inflight::runner {

namespace {

const char* kind_name(TestKind kind) {
    return kind == TestKind::benchmark ? "benchmark" : "test";
}

// Zero takes the plural as well: "0 tests", "1 test", "2 tests".
const char* plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

// Needs one disposition per test, as select_tests provides. Ignored tests are listed too, because
// only filtered_out is skipped. With one test and two benchmarks left, the last line reads "1
// test, 2 benchmarks".
void list_selection(std::ostream& out, std::span<const TestDescriptor> tests,
                    std::span<const Disposition> dispositions) {
    std::size_t test_count = 0;
    std::size_t benchmark_count = 0;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        if (dispositions[i] == Disposition::filtered_out) continue;
        out << tests[i].name << ": " << kind_name(tests[i].kind) << '\n';
        // The conditional yields the counter itself, not a copy, so the increment lands on the
        // chosen one.
        ++(tests[i].kind == TestKind::benchmark ? benchmark_count : test_count);
    }
    out << '\n'
        << test_count << " test" << plural(test_count) << ", " << benchmark_count << " benchmark"
        << plural(benchmark_count) << '\n';
}

// An explicit choice overrides both the terminal check and no_color; only automatic leaves the
// switch and consults them.
bool wants_color(ColorChoice choice, const Environment& env) {
    switch (choice) {
        case ColorChoice::always:
            return true;
        case ColorChoice::never:
            return false;
        case ColorChoice::automatic:
            break;
    }
    return env.out_is_terminal && !env.no_color;
}

// Benchmarks run alone by default, so that they do not measure each other.
unsigned thread_count(const Options& options) {
    // An explicit count wins even for benchmarks.
    if (options.test_threads) return *options.test_threads;
    if (options.bench) return 1;
    // hardware_concurrency may return 0 when the number is unknown; the maximum turns that into
    // one thread.
    return std::max(1U, std::thread::hardware_concurrency());
}

// Explains why the command line cannot be used, with the usage after it.
int refuse(std::string_view reason, const Environment& env) {
    env.err << env.program_name << ": " << reason << "\n\n" << usage(env.program_name);
    env.err.flush();
    return exit_status::usage_error;
}

}  // namespace

int run_tests(std::span<const TestDescriptor> tests, std::span<const std::string_view> args,
              const Environment& env) {
    auto parsed = parse_command_line(args);
    if (const auto* error = std::get_if<CommandLineError>(&parsed)) {
        return refuse(error->reason, env);
    }
    const Options& options = std::get<Options>(parsed);
    // Tested before the version, so a command line asking for both prints the usage.
    if (options.help) {
        env.out << usage(env.program_name) << std::flush;
        return exit_status::success;
    }
    if (options.version) {
        if (env.version.empty()) return refuse("'--version': this program has no version", env);
        env.out << env.version << '\n' << std::flush;
        return exit_status::success;
    }

    const std::vector<Disposition> dispositions = select_tests(tests, options);
    // Returns ahead of the report check, so a listing neither probes nor writes the JUnit path.
    if (options.list) {
        list_selection(env.out, tests, dispositions);
        env.out.flush();
        return exit_status::success;
    }
    // Refused now rather than after a long run whose results would then be lost.
    if (options.junit_path) {
        if (auto reason = check_writable(*options.junit_path)) {
            env.err << env.program_name << ": " << *reason << '\n' << std::flush;
            return exit_status::report_not_written;
        }
    }

    // Counted before execution because run_started receives the totals up front. Each disposition
    // adds to exactly one count.
    RunPlan plan;
    for (const Disposition disposition : dispositions) {
        switch (disposition) {
            case Disposition::run:
                ++plan.to_run;
                break;
            case Disposition::ignore:
                ++plan.ignored;
                break;
            case Disposition::filtered_out:
                ++plan.filtered_out;
                break;
        }
    }
    const unsigned threads = thread_count(options);
    // The announced figure is capped by the work: 8 threads for 3 tests gives 3, and with nothing
    // to run the inner maximum still allows 1. The result cannot exceed threads, so the cast back
    // loses nothing. execute receives the uncapped count.
    plan.threads = static_cast<unsigned>(
        std::min<std::size_t>(threads, std::max<std::size_t>(plan.to_run, 1)));

    ConsoleReporter reporter(env.out, wants_color(options.color, env));
    reporter.run_started(plan);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<TestOutcome> outcomes = execute(tests, dispositions, threads, reporter);
    // The clock is read here, before the verdicts are tallied, so elapsed covers little beyond
    // execute. The filtered_out count comes from the plan, while the other three are counted from
    // the outcomes below.
    RunSummary summary{.outcomes = outcomes,
                       .passed = 0,
                       .failed = 0,
                       .ignored = 0,
                       .filtered_out = plan.filtered_out,
                       .elapsed = std::chrono::steady_clock::now() - start};
    for (const TestOutcome& outcome : outcomes) {
        switch (outcome.verdict) {
            case Verdict::passed:
                ++summary.passed;
                break;
            case Verdict::failed:
                ++summary.failed;
                break;
            case Verdict::ignored:
                ++summary.ignored;
                break;
        }
    }
    // Comes before the report is written, so the console has its summary even if that write fails.
    reporter.run_finished(summary);

    if (options.junit_path) {
        const std::string suite_name = std::filesystem::path(env.program_name).filename().string();
        // A program name ending in a slash has an empty filename; the suite is then called
        // "tests". Otherwise "bin/unit" gives "unit".
        const std::string xml = format_junit(summary, suite_name.empty() ? "tests" : suite_name);
        // A report that cannot be written decides the exit status even when tests failed as well.
        if (auto reason = write_file_atomically(*options.junit_path, xml)) {
            env.err << env.program_name << ": " << *reason << '\n' << std::flush;
            return exit_status::report_not_written;
        }
    }
    // Ignored and filtered-out tests do not count against the run, so an empty selection succeeds.
    return summary.failed == 0 ? exit_status::success : exit_status::tests_failed;
}

int run_tests(std::span<const TestDescriptor> tests, int argc, const char* const* argv,
              std::string_view version) {
    // Declared outside the try block so that the handler can still name the program. The default
    // stays when argv[0] is absent or has no filename part.
    std::string program_name = "inflight";
    if (argc > 0 && argv[0] != nullptr) {
        const std::string base = std::filesystem::path(argv[0]).filename().string();
        if (!base.empty()) program_name = base;
    }
    try {
        std::vector<std::string_view> args;
        // Starts at 1 to skip the program's name. The views point into argv, without copying the
        // text.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        const char* const no_color = std::getenv("NO_COLOR");
        // An empty NO_COLOR counts as unset. The terminal check looks at standard output, where
        // the reporter writes, so redirecting only standard error does not affect automatic color.
        const Environment env{.out = std::cout,
                              .err = std::cerr,
                              .out_is_terminal = ::isatty(STDOUT_FILENO) == 1,
                              .no_color = no_color != nullptr && *no_color != '\0',
                              .program_name = program_name,
                              .version = version};
        return run_tests(tests, args, env);
    } catch (const std::exception& error) {
        // The runner's own failure (out of memory, say) must not read as a passing run.
        std::cerr << program_name << ": " << error.what() << std::endl;
        return exit_status::tests_failed;
    }
}

}  // namespace inflight::runner
