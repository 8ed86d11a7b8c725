/*
 * Builds the table of eight scenarios and hands it, with the command line, to the runner. Each
 * entry pairs a scenario's full name with its function and with a source position worked out from
 * the name's length. The line numbers are plain literals, so moving an entry function in the
 * scenarios source means changing them here too.
 */
#include "inflight/tests/suite.hpp"

#include <cstdint>
#include <string_view>

#include "inflight/runner/run_tests.hpp"
#include "inflight/tests/scenarios.hpp"
#include "inflight/version.hpp"

namespace inflight::tests {
namespace {

constexpr std::string_view unit_path = "inflight::tests::";
constexpr std::string_view declared_in = "src/inflight/tests/scenarios.cpp";

// An entry for a scenario whose entry function is defined at the start of line `line` of
// scenarios.cpp, as `void <name>()`.
constexpr runner::TestDescriptor scenario(std::string_view runner_name, std::uint32_t line,
                                          void (*function)()) {
    // The prefix is removed by length alone, so a name must start with unit_path; one shorter than
    // the prefix would wrap the unsigned subtraction. "inflight::tests::error_does_not_latch"
    // leaves 20.
    const auto length = static_cast<std::uint32_t>(runner_name.size() - unit_path.size());
    const std::uint32_t column = 6;  // after "void "
    // The span stays on one line and its end column lies one past the name: 20 characters starting
    // at column 6 end at 26.
    return runner::TestDescriptor{
        runner_name,
        false,
        false,
        runner::TestKind::test,
        runner::SourceSpan{declared_in, line, column, line, column + length},
        function};
}

}  // namespace

// In byte order of the runner names.
const std::array<runner::TestDescriptor, 8> scenario_table = {
    scenario("inflight::tests::dedup_without_overlap_window_runs_each_factory", 208,
             dedup_without_overlap_window_runs_each_factory),
    scenario("inflight::tests::drain_speedup_proxy_measurement", 207,
             drain_speedup_proxy_measurement),
    scenario("inflight::tests::error_does_not_latch", 204, error_does_not_latch),
    scenario("inflight::tests::many_callers_at_high_concurrency", 206,
             many_callers_at_high_concurrency),
    scenario("inflight::tests::overlapping_urls_dedup_independently", 203,
             overlapping_urls_dedup_independently),
    scenario("inflight::tests::sequential_calls_each_run_factory", 205,
             sequential_calls_each_run_factory),
    scenario("inflight::tests::single_caller_runs_factory_once", 201,
             single_caller_runs_factory_once),
    scenario("inflight::tests::ten_concurrent_callers_share_one_fetch", 202,
             ten_concurrent_callers_share_one_fetch),
};

// The title is joined by literal concatenation, so the version macro must expand to a string
// literal.
int main(int argc, const char* const* argv) {
    return runner::run_tests(scenario_table, argc, argv, "inflight " INFLIGHT_VERSION_STRING);
}

}  // namespace inflight::tests
