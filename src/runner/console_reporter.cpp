/*
 * Prints a run as text while it goes on: a heading with the number of tests, a line for each
 * outcome, then the failure details and a closing tally. The heading is built from the plan, each
 * line from one outcome and the ending from the summary, so the methods share just the stream and
 * the colour setting. Colour is applied to verdict words alone.
 */
#include "inflight/runner/console_reporter.hpp"

#include "inflight/runner/detail/format.hpp"

#include <ostream>
#include <string_view>

namespace inflight::runner {

namespace {

enum class Color { green, red, yellow };

// Writes `text`, wrapped in the colour's ANSI codes when colour is on.
class Painter {
public:
    Painter(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}

    void operator()(Color color, std::string_view text) const {
        if (!enabled_) {
            out_ << text;
            return;
        }
        switch (color) {
            case Color::green:
                out_ << "\x1b[32m";
                break;
            case Color::red:
                out_ << "\x1b[31m";
                break;
            case Color::yellow:
                out_ << "\x1b[33m";
                break;
        }
        // The reset follows the text at once, so the colour cannot spill into what is printed
        // next.
        out_ << text << "\x1b[0m";
    }

private:
    // Held by reference, so a Painter must not outlive its stream; the reporter's methods make a
    // local one for each call.
    std::ostream& out_;
    bool enabled_;
};

const char* plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

void write_failure(std::ostream& out, const TestOutcome& outcome) {
    const TestDescriptor& test = *outcome.test;
    out << "---- " << test.name;
    // A test without a known source file gets its name alone in the heading.
    if (!test.location.file.empty()) {
        out << " (" << test.location.file << ':' << test.location.start_line << ':'
            << test.location.start_column << ')';
    }
    out << " ----\n";
    if (outcome.message.empty()) {
        out << "(the test gave no message)\n";
    } else {
        out << outcome.message;
        // Adds a line break only where the message lacks one, so exactly one blank line is added
        // after the message either way.
        if (outcome.message.back() != '\n') out << '\n';
    }
    out << '\n';
}

}  // namespace

void ConsoleReporter::run_started(const RunPlan& plan) {
    out_ << "running " << plan.to_run << " test" << plural(plan.to_run);
    // The limit is mentioned only when tests can overlap: one test on eight threads prints just
    // "running 1 test".
    if (plan.to_run > 1 && plan.threads > 1) out_ << ", up to " << plan.threads << " at a time";
    out_ << std::endl;
}

void ConsoleReporter::test_finished(const TestOutcome& outcome) {
    const Painter paint(out_, color_);
    out_ << "test " << outcome.test->name << " ... ";
    switch (outcome.verdict) {
        case Verdict::passed:
            paint(Color::green, "ok");
            break;
        case Verdict::failed:
            paint(Color::red, "FAILED");
            break;
        case Verdict::ignored:
            paint(Color::yellow, "ignored");
            break;
    }
    // An ignored test was not run, so it has no time worth printing.
    if (outcome.verdict != Verdict::ignored) {
        out_ << " (" << detail::whole_milliseconds(outcome.elapsed) << " ms)";
    }
    // Flushed line by line, so that a watcher sees each test as it finishes.
    out_ << std::endl;
}

void ConsoleReporter::run_finished(const RunSummary& summary) {
    const Painter paint(out_, color_);
    if (summary.failed > 0) {
        out_ << "\nfailures:\n\n";
        // The failures are walked twice, first with their messages and then as bare names, so that
        // long messages do not bury the list of what failed.
        for (const TestOutcome& outcome : summary.outcomes) {
            if (outcome.verdict == Verdict::failed) write_failure(out_, outcome);
        }
        out_ << "failures:\n";
        for (const TestOutcome& outcome : summary.outcomes) {
            if (outcome.verdict == Verdict::failed) out_ << "    " << outcome.test->name << '\n';
        }
    }
    out_ << "\ntest result: ";
    // The failure count alone decides, so a run that selected no tests also ends in "ok".
    if (summary.failed == 0) {
        paint(Color::green, "ok");
    } else {
        paint(Color::red, "FAILED");
    }
    out_ << ". " << summary.passed << " passed, " << summary.failed << " failed, "
         << summary.ignored << " ignored, " << summary.filtered_out << " filtered out; finished in "
         << detail::seconds_with_decimals(summary.elapsed, 2) << "s" << std::endl;
}

}  // namespace inflight::runner
