#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace inflight::runner {

/// When the report is coloured.
enum class ColorChoice {
    automatic,  // on a terminal, unless NO_COLOR is set to a non-empty value
    always,     // even when NO_COLOR is set or the output is not a terminal
    never,      // plain text
};

/// Which ignored tests take part in a run.
enum class IgnoredTests {
    report,   // reported as ignored, not run (the default)
    only,     // --ignored: only the ignored tests run; the others are filtered out
    include,  // --include-ignored: ignored tests run like the others
};

/// Everything the command line can ask for. The parser fills it; nothing else reads argv.
struct Options {
    /// Positional filters: a test is selected when its name contains any of them (all when empty).
    std::vector<std::string> filters;
    /// --skip: a test whose name contains any of these is left out, whatever the filters say.
    std::vector<std::string> skips;
    /// --exact: filters and skips match whole names instead of substrings.
    bool exact = false;
    IgnoredTests ignored = IgnoredTests::report;
    /// --bench: run the benchmark entries of the table instead of the tests.
    bool bench = false;
    /// --list: print the selection and run nothing.
    bool list = false;
    /// --test-threads: at most this many tests at once; unset means the number of cores (at least
    /// one), or one for benchmarks.
    std::optional<unsigned> test_threads;
    ColorChoice color = ColorChoice::automatic;
    /// --junit: also write the results to this file as JUnit XML.
    std::optional<std::string> junit_path;
    /// --help / -h: print the usage and run nothing.
    bool help = false;
    /// --version: print the program's version and run nothing.
    bool version = false;
};

/// Why a command line was refused, in one line that names the offending argument.
struct CommandLineError {
    std::string reason;
};

/// Reads the arguments that follow the program name. Options may be written `--opt value` or
/// `--opt=value`; `--` ends the options, so what follows is taken as filters. The last of a
/// repeated single-valued option wins. Numbers are whole decimal numbers, nothing else.
std::variant<Options, CommandLineError> parse_command_line(std::span<const std::string_view> args);

/// The help text, naming the program as `program_name`; ends with a newline.
std::string usage(std::string_view program_name);

}  // namespace inflight::runner
