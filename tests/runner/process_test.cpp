// Runs the sample executable as a shell would, to check the exit statuses that a shell sees.

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace inflight::runner {
namespace {

using testing::read_file;
using testing::TempFolder;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Each call overwrites out.txt and err.txt, so one folder serves many runs in turn. The executable
// and the output paths are quoted for the shell, but args is pasted in as it is, to be split into
// words, and a caller quotes any path inside it.
Outcome run_sample(const std::string& args, const TempFolder& folder) {
    const auto out = folder.path() / "out.txt";
    const auto err = folder.path() / "err.txt";
    const std::string command = std::string("'") + INFLIGHT_RUNNER_SAMPLE + "' " + args + " >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    // std::system gives a wait status, not the exit status, and WEXITSTATUS has a meaning only
    // after a normal exit. The check is an EXPECT because the fatal ASSERT macros cannot be used
    // in a function that returns a value.
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw)) << command;
    return Outcome{WEXITSTATUS(raw), read_file(out), read_file(err)};
}

TEST(Process, the_exit_status_tells_a_shell_how_the_run_went) {
    struct Case {
        std::string args;
        int status;
    };
    const TempFolder folder;
    const std::vector<Case> cases{
        {"passes", 0},
        {"no-such-test", 0},
        {"--list", 0},
        {"--help", 0},
        {"", 1},
        {"--test-threads 2 fails", 1},
        {"--test-threads 0", 2},
        {"--test-threads=abc passes", 2},
        {"--unknown", 2},
        {"--junit '" + (folder.path() / "missing" / "r.xml").string() + "' passes", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_sample(c.args, folder).status, c.status) << c.args;
    }
}

TEST(Process, piped_output_carries_no_colour_and_ends_with_the_closing_line) {
    const TempFolder folder;
    const Outcome outcome = run_sample("verdicts", folder);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
    // Cuts from the last match to the end of the output. The two tests filtered out are the sample
    // outside verdicts and the benchmark: 2 + 4 + 1 + 2 is the table of nine.
    const std::string closing = outcome.out.substr(outcome.out.rfind("test result: "));
    EXPECT_TRUE(
        closing.starts_with("test result: FAILED. 2 passed, 4 failed, 1 ignored, "
                            "2 filtered out; finished in "))
        << closing;
    EXPECT_TRUE(closing.ends_with("s\n")) << closing;
    EXPECT_EQ(outcome.err, "");
}

TEST(Process, a_refused_command_line_names_the_program_and_gives_the_usage_on_stderr) {
    const TempFolder folder;
    const Outcome outcome = run_sample("--test-threads 0", folder);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(
        "runner_sample: invalid value '0' for '--test-threads': expected a whole number of at "
        "least 1\n\nusage: runner_sample "))
        << outcome.err;
}

}  // namespace
}  // namespace inflight::runner
