/*
 * Runs the built executable as a child process and judges it by its exit status and standard
 * output alone. Each test hands an argument string to run_inflight and checks the text it
 * captured. The scenario names serve both as the expected listing order and as the filters for
 * single runs, so a scenario that is added, renamed or moved needs a change here too.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inflight/version.hpp"

namespace {

struct ProcessRun {
    // Stays -1 when there is no exit code to report: the pipe could not be opened, or the child
    // did not exit normally.
    int status = -1;
    std::string out;
};

// Runs the product with `args`, capturing its standard output.
ProcessRun run_inflight(const std::string& args) {
    // A shell runs this line, so `args` is split at spaces and may hold several options.
    const std::string command = std::string(INFLIGHT_EXECUTABLE) + " " + args + " 2>/dev/null";
    ProcessRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    // Reads to the end before pclose; closing the pipe early could kill a child that is still
    // writing.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        run.out.append(buffer.data(), n);
    }
    const int raw = ::pclose(pipe);
    // pclose returns a wait status, not the exit code: on Linux, exit code 2 arrives as 512 and
    // WEXITSTATUS turns it back into 2.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

const std::vector<std::string> scenario_names = {
    "inflight::tests::dedup_without_overlap_window_runs_each_factory",
    "inflight::tests::drain_speedup_proxy_measurement",
    "inflight::tests::error_does_not_latch",
    "inflight::tests::many_callers_at_high_concurrency",
    "inflight::tests::overlapping_urls_dedup_independently",
    "inflight::tests::sequential_calls_each_run_factory",
    "inflight::tests::single_caller_runs_factory_once",
    "inflight::tests::ten_concurrent_callers_share_one_fetch",
};

TEST(Executable, ListsTheEightScenarioNamesInTableOrder) {
    const ProcessRun run = run_inflight("--list");
    EXPECT_EQ(run.status, 0);
    std::size_t from = 0;
    for (const std::string& name : scenario_names) {
        const std::size_t at = run.out.find(name + ": test\n", from);
        ASSERT_NE(at, std::string::npos) << name << " missing or out of order in:\n" << run.out;
        // The next search starts behind this name, so a name listed too early is not found and the
        // order is checked too.
        from = at + name.size();
    }
}

TEST(Executable, AnExactFullNameRunsExactlyThatScenario) {
    for (const std::string& name : scenario_names) {
        const ProcessRun run = run_inflight("--exact " + name);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("1 passed, 0 failed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("test " + name + " ... ok"), std::string::npos) << run.out;
    }
}

TEST(Executable, AllEightPassOnOneThreadAndOnSeveral) {
    // Three runs for each thread count give a failure that depends on timing more chances to show.
    for (const std::string threads : {"1", "2", "8"}) {
        for (int round = 0; round < 3; ++round) {
            const ProcessRun run = run_inflight("--test-threads " + threads);
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_NE(run.out.find("8 passed, 0 failed"), std::string::npos) << run.out;
        }
    }
}

TEST(Executable, AFilterThatMatchesNothingRunsNothingAndABadOptionIsRefused) {
    const ProcessRun none = run_inflight("no_such_scenario");
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("0 passed, 0 failed"), std::string::npos) << none.out;
    EXPECT_EQ(run_inflight("--no-such-option").status, 2);
}

TEST(Executable, VersionPrintsTheNameAndVersionAloneWhereverItStandsAmongTheOptions) {
    const std::string line = std::string("inflight ") + INFLIGHT_VERSION_STRING + "\n";
    for (const std::string args : {"--version", "drain --version", "--version --test-threads 1"}) {
        const ProcessRun run = run_inflight(args);
        EXPECT_EQ(run.status, 0) << args;
        // Compares the whole output, so even one extra line from a scenario run would fail.
        EXPECT_EQ(run.out, line) << args;
    }
    // After "--" it is a filter like any other, which names no scenario.
    const ProcessRun filtered = run_inflight("-- --version");
    EXPECT_EQ(filtered.status, 0);
    EXPECT_NE(filtered.out.find("0 passed, 0 failed"), std::string::npos) << filtered.out;
}

}  // namespace
