/*
 * Checks how command-line arguments become either an Options value or a CommandLineError with a
 * reason. Accepted lines are judged by a predicate over the parsed options, refused ones by a
 * fragment that the reason must hold.
 */
#include "inflight/runner/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::runner {
namespace {

// Takes a vector by value so that a test can pass a braced list. The arguments are views, here of
// string literals, which live as long as the program.
std::variant<Options, CommandLineError> parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

// Brackets keep empty arguments and spaces visible in a failure message: --skip and x read
// [--skip][x].
std::string joined(const std::vector<std::string_view>& args) {
    std::string text;
    for (const std::string_view arg : args) text += "[" + std::string(arg) + "]";
    return text;
}

TEST(Options, an_empty_command_line_selects_everything_with_the_defaults) {
    const auto parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_TRUE(options.filters.empty());
    EXPECT_TRUE(options.skips.empty());
    EXPECT_FALSE(options.exact);
    EXPECT_EQ(options.ignored, IgnoredTests::report);
    EXPECT_FALSE(options.bench);
    EXPECT_FALSE(options.list);
    EXPECT_FALSE(options.test_threads.has_value());
    EXPECT_EQ(options.color, ColorChoice::automatic);
    EXPECT_FALSE(options.junit_path.has_value());
    EXPECT_FALSE(options.help);
    EXPECT_FALSE(options.version);
}

struct Accepted {
    std::vector<std::string_view> args;
    std::function<bool(const Options&)> holds;
};

TEST(Options, each_option_is_read_in_both_spellings_and_filters_are_kept_in_order) {
    // The value starts after the first equals sign, so --junit=a=b.xml gives the path a=b.xml. A
    // lone - is a filter, not an option.
    const std::vector<Accepted> cases{
        {{"a", "b"},
         [](const Options& o) {
             return o.filters == std::vector<std::string>{"a", "b"};
         }},
        {{"--exact"}, [](const Options& o) { return o.exact; }},
        {{"--skip", "x", "--skip=y"},
         [](const Options& o) {
             // Repeated skips add up, whereas a repeated --test-threads keeps its last value, 5 in
             // the case of 2 and 5.
             return o.skips == std::vector<std::string>{"x", "y"};
         }},
        {{"--ignored"}, [](const Options& o) { return o.ignored == IgnoredTests::only; }},
        {{"--include-ignored"},
         [](const Options& o) { return o.ignored == IgnoredTests::include; }},
        {{"--bench"}, [](const Options& o) { return o.bench; }},
        {{"--list"}, [](const Options& o) { return o.list; }},
        {{"--help"}, [](const Options& o) { return o.help; }},
        {{"-h"}, [](const Options& o) { return o.help; }},
        {{"--version"}, [](const Options& o) { return o.version && !o.help; }},
        {{"--test-threads", "3"}, [](const Options& o) { return o.test_threads == 3U; }},
        {{"--test-threads=12"}, [](const Options& o) { return o.test_threads == 12U; }},
        {{"--test-threads=2", "--test-threads=5"},
         [](const Options& o) { return o.test_threads == 5U; }},
        {{"--color", "always"}, [](const Options& o) { return o.color == ColorChoice::always; }},
        {{"--color=never"}, [](const Options& o) { return o.color == ColorChoice::never; }},
        {{"--color=auto"}, [](const Options& o) { return o.color == ColorChoice::automatic; }},
        {{"--junit", "out.xml"}, [](const Options& o) { return o.junit_path == "out.xml"; }},
        {{"--junit=a=b.xml"}, [](const Options& o) { return o.junit_path == "a=b.xml"; }},
        {{"--", "--list", "-h", "--version"},
         [](const Options& o) {
             // After -- whatever follows is a filter, even when it is spelled like an option.
             return !o.list && !o.help && !o.version &&
                    o.filters == std::vector<std::string>{"--list", "-h", "--version"};
         }},
        {{"--skip", "--version"},
         [](const Options& o) {
             // An option that needs a value takes the next argument as it is, so --version is here
             // a name to skip.
             return !o.version && o.skips == std::vector<std::string>{"--version"};
         }},
        {{"-"}, [](const Options& o) { return o.filters == std::vector<std::string>{"-"}; }},
        {{"x", "--exact", "y"},
         [](const Options& o) {
             return o.exact && o.filters == std::vector<std::string>{"x", "y"};
         }},
    };
    for (const Accepted& c : cases) {
        const auto parsed = parse(c.args);
        // The message is evaluated only when the check fails, which is when the variant holds the
        // error.
        ASSERT_TRUE(std::holds_alternative<Options>(parsed))
            << joined(c.args) << " refused: " << std::get<CommandLineError>(parsed).reason;
        EXPECT_TRUE(c.holds(std::get<Options>(parsed))) << joined(c.args);
    }
}

struct Refused {
    std::vector<std::string_view> args;
    std::string_view reason_mentions;
};

TEST(Options, unusable_command_lines_are_refused_with_a_reason_naming_the_culprit) {
    // A thread count must be plain digits and at least 1: signs, spaces, fractions and trailing
    // letters are refused, and so is the row of nines, which does not fit in 64 bits. A missing
    // value and an empty one give different reasons for --junit. An unknown option is named
    // without its =1, and a flag refuses a value whatever the value says.
    const std::vector<Refused> cases{
        {{"--test-threads", "0"}, "'0' for '--test-threads'"},
        {{"--test-threads", "abc"}, "'abc' for '--test-threads'"},
        {{"--test-threads=-1"}, "'-1'"},
        {{"--test-threads=+2"}, "'+2'"},
        {{"--test-threads= 2"}, "' 2'"},
        {{"--test-threads=2x"}, "'2x'"},
        {{"--test-threads=1.5"}, "'1.5'"},
        {{"--test-threads="}, "'' for '--test-threads'"},
        {{"--test-threads=99999999999999999999"}, "'99999999999999999999'"},
        {{"--test-threads"}, "'--test-threads' needs a value"},
        {{"a", "--skip"}, "'--skip' needs a value"},
        {{"--junit"}, "'--junit' needs a value"},
        {{"--junit="}, "'--junit' needs a file path"},
        {{"--color", "sometimes"}, "'sometimes' for '--color'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--frobnicate=1"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--list=yes"}, "'--list' takes no value"},
        {{"--exact=no"}, "'--exact' takes no value"},
        {{"--version=1"}, "'--version' takes no value"},
        {{"--ignored", "--include-ignored"}, "cannot be used together"},
    };
    for (const Refused& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CommandLineError>(parsed)) << joined(c.args);
        const std::string& reason = std::get<CommandLineError>(parsed).reason;
        EXPECT_NE(reason.find(c.reason_mentions), std::string::npos)
            << joined(c.args) << " gave: " << reason;
        // run_tests prints the reason as the first line of the error output, with a blank line and
        // the usage after it.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line: " << reason;
    }
}

TEST(Options, the_usage_names_the_program_and_every_option) {
    const std::string text = usage("prog");
    EXPECT_TRUE(text.starts_with("usage: prog "));
    // This list is kept by hand: an option added to the parser is not covered until it is added
    // here too.
    for (const std::string_view option :
         {"--exact", "--skip", "--ignored", "--include-ignored", "--bench", "--list",
          "--test-threads", "--junit", "--color", "--help", "--version"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace inflight::runner
