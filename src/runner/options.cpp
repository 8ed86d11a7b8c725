/*
 * Turns command-line arguments into an Options value, or into an error that says why the line was
 * refused. One pass from left to right treats each argument as a filter, a flag or an option with
 * a value, and the first problem ends it. The arguments must come without the program name, since
 * a plain word becomes a filter. The usage text repeats the option names and has to change
 * together with the parser.
 */
#include "inflight/runner/options.hpp"

#include <charconv>
#include <system_error>

namespace inflight::runner {

namespace {

CommandLineError refuse(std::string reason) {
    return CommandLineError{std::move(reason)};
}

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// A whole decimal number of at least one, and nothing else: no sign, no spaces, no suffix.
std::optional<unsigned> parse_thread_count(std::string_view text) {
    unsigned value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Parsing stops at the first non-digit, so "4x" reads as 4 and is refused because stop is not
    // the end. A number too large for unsigned sets the error, and so does "-1", as no minus sign
    // is accepted for an unsigned type.
    if (text.empty() || error != std::errc{} || stop != end || value == 0) return std::nullopt;
    return value;
}

std::optional<ColorChoice> parse_color(std::string_view text) {
    if (text == "auto") return ColorChoice::automatic;
    if (text == "always") return ColorChoice::always;
    if (text == "never") return ColorChoice::never;
    return std::nullopt;
}

// Applies a flag (an option without a value); false when `name` is not one.
bool apply_flag(std::string_view name, Options& options) {
    if (name == "--exact") {
        options.exact = true;
    } else if (name == "--ignored") {
        // This flag and the next write the same field, so here the later one would win;
        // parse_command_line refuses the pair.
        options.ignored = IgnoredTests::only;
    } else if (name == "--include-ignored") {
        options.ignored = IgnoredTests::include;
    } else if (name == "--bench") {
        options.bench = true;
    } else if (name == "--list") {
        options.list = true;
    } else if (name == "--help") {
        options.help = true;
    } else if (name == "--version") {
        options.version = true;
    } else {
        return false;
    }
    return true;
}

// Must list the same names as apply_valued. A name added only here would be accepted without
// effect, and one added only there would be refused as unknown.
bool takes_value(std::string_view name) {
    return name == "--skip" || name == "--test-threads" || name == "--color" || name == "--junit";
}

// Applies an option that takes a value; the reason when the value is unusable.
std::optional<CommandLineError> apply_valued(std::string_view name, std::string_view value,
                                             Options& options) {
    if (name == "--skip") {
        // Repeated skips add up, while for the other options with a value the last one given wins.
        options.skips.emplace_back(value);
    } else if (name == "--test-threads") {
        const auto threads = parse_thread_count(value);
        if (!threads) {
            return refuse("invalid value " + quoted(value) +
                          " for '--test-threads': expected a whole number of at least 1");
        }
        options.test_threads = *threads;
    } else if (name == "--color") {
        const auto color = parse_color(value);
        if (!color) {
            return refuse("invalid value " + quoted(value) +
                          " for '--color': expected auto, always or never");
        }
        options.color = *color;
    } else if (name == "--junit") {
        if (value.empty()) return refuse("'--junit' needs a file path");
        options.junit_path = std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::variant<Options, CommandLineError> parse_command_line(std::span<const std::string_view> args) {
    Options options;
    // Options holds just one choice about ignored tests, so the two flags are remembered here for
    // the check after the loop.
    bool seen_ignored = false;
    bool seen_include_ignored = false;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is an ordinary filter, as is everything after "--".
        if (options_ended || arg.size() < 2 || arg.front() != '-') {
            // The size test also catches an empty argument before front() is called on it; it
            // becomes an empty filter.
            options.filters.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            // Only the first "--" is dropped; a second one is taken as a filter.
            options_ended = true;
            continue;
        }
        if (arg == "-h") {
            options.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        // Without "=" the position is npos and the whole argument is the name. The first "="
        // splits, so "--skip=a=b" has the value "a=b".
        const std::string_view name = arg.substr(0, equals);
        // Refuses short options other than "-h", which was handled above.
        if (!name.starts_with("--")) return refuse("unknown option " + quoted(arg));
        seen_ignored = seen_ignored || name == "--ignored";
        seen_include_ignored = seen_include_ignored || name == "--include-ignored";

        if (takes_value(name)) {
            std::string_view value;
            if (equals != std::string_view::npos) {
                // An empty value after "=" still counts as given: "--color=" is refused for its
                // value, not for lacking one.
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so "--skip --list" skips
                // names containing "--list". Advancing i keeps the loop from reading it again.
                value = args[++i];
            } else {
                return refuse("option " + quoted(name) + " needs a value");
            }
            if (auto error = apply_valued(name, value, options)) return *std::move(error);
            continue;
        }
        // The name is checked before the stray value, so "--foo=1" is reported as unknown. Having
        // applied the flag already does no harm, because a refusal discards the options.
        if (!apply_flag(name, options)) return refuse("unknown option " + quoted(name));
        if (equals != std::string_view::npos) {
            return refuse("option " + quoted(name) + " takes no value");
        }
    }
    // Checked after the loop, so the order of the two flags does not matter.
    if (seen_ignored && seen_include_ignored) {
        return refuse("'--ignored' and '--include-ignored' cannot be used together");
    }
    return options;
}

std::string usage(std::string_view program_name) {
    std::string text = "usage: " + std::string(program_name) + " [OPTIONS] [--] [FILTER]...\n";
    // The raw string keeps the line break after its opening parenthesis, which puts a blank line
    // below the usage line.
    text += R"(
Runs the tests whose names contain any FILTER (every test when there is none).

Options:
      --exact             FILTER and --skip match whole names instead of parts of names
      --skip PATTERN      leave out the tests whose names contain PATTERN (repeatable)
      --ignored           run only the tests marked ignored
      --include-ignored   run the tests marked ignored as well
      --bench             run the benchmarks instead of the tests (one at a time by default)
      --list              print the selected tests and a count, run nothing
      --test-threads N    run at most N tests at once (default: the number of cores)
      --junit PATH        also write the results to PATH as JUnit XML
      --color WHEN        colour the report: auto, always or never (default: auto, which
                          colours a terminal unless NO_COLOR is set)
  -h, --help              print this help
      --version           print the program's version

Options may also be written --option=value. "--" ends the options.

Exit status: 0 when every selected test passed (or none was selected), 1 when a test failed,
2 when the command line was refused, 3 when the JUnit file could not be written.
)";
    return text;
}

}  // namespace inflight::runner
