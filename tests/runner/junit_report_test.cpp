/*
 * Checks the JUnit XML report at two levels. The first tests hand made-up outcomes straight to
 * format_junit and look for fragments of the returned text; the later ones go through run_tests
 * with --junit and look at the file, the two output streams and the exit status. An outcome points
 * at its descriptor, which must therefore outlive the call to format_junit. The sample tests
 * record their runs in shared state, which has to be cleared before a test that asserts on it.
 */
#include "inflight/runner/junit_report.hpp"

#include "inflight/runner/run_tests.hpp"
#include "sample_tests.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace inflight::runner {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempFolder;

void nothing() {
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The names hold two separators, one and none, so that the three outcomes built on them cover each
// way of finding a unit.
constexpr std::array table{
    TestDescriptor{"unit::inner::passes", false, false, TestKind::test, {}, nothing},
    TestDescriptor{"unit::fails", false, false, TestKind::test, {}, nothing},
    TestDescriptor{"top_level", true, false, TestKind::test, {}, nothing},
};

TEST(JunitReport, the_document_counts_the_run_and_splits_names_into_unit_and_test) {
    const std::vector<TestOutcome> outcomes{
        {&table[0], Verdict::passed, "", 1500us},
        {&table[1], Verdict::failed, "went wrong", 2ms},
        {&table[2], Verdict::ignored, "", 0ns},
    };
    // The four filtered out tests must not show up in the document: the suite's tests count is 1 +
    // 1 + 1 = 3.
    const RunSummary summary{.outcomes = outcomes,
                             .passed = 1,
                             .failed = 1,
                             .ignored = 1,
                             .filtered_out = 4,
                             .elapsed = 50ms};
    const std::string xml = format_junit(summary, "suite");

    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << xml;
    EXPECT_NE(xml.find("<testsuite name=\"suite\" tests=\"3\" failures=\"1\" errors=\"0\" "
                       "skipped=\"1\" time=\"0.050\">"),
              std::string::npos)
        << xml;
    // The name is split at its last separator, and 1500 us, which is 0.0015 s, rounds up to 0.002.
    EXPECT_NE(xml.find("<testcase classname=\"unit::inner\" name=\"passes\" time=\"0.002\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"unit\" name=\"fails\" time=\"0.002\">\n"
                       "      <failure message=\"went wrong\">went wrong</failure>"),
              std::string::npos)
        << xml;
    // A name without a separator has no unit, so the suite's name stands in as the class name.
    EXPECT_NE(xml.find("<testcase classname=\"suite\" name=\"top_level\" time=\"0.000\">\n"
                       "      <skipped/>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(count_of(xml, "<testcase "), 3U);
    EXPECT_EQ(count_of(xml, "</testsuite>"), 1U);
    EXPECT_TRUE(xml.ends_with("</testsuites>\n"));
}

TEST(JunitReport, messages_and_names_are_escaped_so_that_the_document_always_parses) {
    struct Case {
        std::string message;
        std::string attribute;  // as the message attribute must read
        std::string text;       // as the element's text must read
    };
    // An XML parser turns a raw newline or tab in an attribute into a space, so they are written
    // as references there but kept in element text; a carriage return needs a reference in both.
    // Characters that XML 1.0 forbids, and each byte of malformed UTF-8, become U+FFFD: the cut
    // sequence of two bytes gives two of them. The explicit length 9 keeps the NUL inside the
    // string, and the split literals stop the b of bell from being read as part of the hex escape
    // before it.
    const std::vector<Case> cases{
        {R"(<a href="x">'&'</a>)", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
        {"line one\nline\ttwo\r", "line one&#10;line&#9;two&#13;", "line one\nline\ttwo&#13;"},
        {std::string("nul\0bell\a", 9),
         "nul\xEF\xBF\xBD"
         "bell\xEF\xBF\xBD",
         "nul\xEF\xBF\xBD"
         "bell\xEF\xBF\xBD"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"bad \xFF byte, cut \xE2\x9C", "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD",
         "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF surrogate \xED\xA0\x80",
         "overlong \xEF\xBF\xBD\xEF\xBF\xBD surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "overlong \xEF\xBF\xBD\xEF\xBF\xBD surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const std::vector<TestOutcome> outcomes{{&table[1], Verdict::failed, c.message, 0ns}};
        const RunSummary summary{.outcomes = outcomes, .passed = 0, .failed = 1};
        // The suite name is itself full of special characters, so each case checks its escaping as
        // well.
        const std::string xml = format_junit(summary, "s<&>");
        EXPECT_NE(xml.find("<failure message=\"" + c.attribute + "\">" + c.text + "</failure>"),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find("<testsuite name=\"s&lt;&amp;&gt;\""), std::string::npos);
    }
    // A test's name too: its unit as the class name, the rest as the name.
    static constexpr TestDescriptor odd{"a<b&c::x\"y'z>", false, false,
                                        TestKind::test,   {},    nothing};
    const std::vector<TestOutcome> named{{&odd, Verdict::passed, "", 0ns}};
    const std::string xml = format_junit(RunSummary{.outcomes = named, .passed = 1}, "s");
    EXPECT_NE(xml.find("<testcase classname=\"a&lt;b&amp;c\" name=\"x&quot;y&apos;z&gt;\""),
              std::string::npos)
        << xml;
}

TEST(JunitReport, the_junit_option_writes_the_selected_results_beside_the_console_report) {
    const TempFolder folder;
    const std::string path = (folder.path() / "results.xml").string();
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string_view> args{"--junit", path, "verdicts"};
    const int status =
        run_tests(samples::verdict_table(), args,
                  Environment{.out = out, .err = err, .program_name = "/bin/samples"});

    EXPECT_EQ(status, exit_status::tests_failed);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"results.xml"})
        << "the temporary file was renamed, not left beside it";
    const std::string xml = read_file(path);
    // The filter picks seven of the nine sample tests. The one that throws a number counts as a
    // failure, which leaves errors at 0. The suite takes the program's file name, without the
    // folder /bin.
    EXPECT_NE(xml.find("<testsuite name=\"samples\" tests=\"7\" failures=\"4\" errors=\"0\" "
                       "skipped=\"1\""),
              std::string::npos)
        << xml;
    EXPECT_EQ(count_of(xml, "<testcase classname=\"samples::verdicts\""), 7U) << xml;
    EXPECT_NE(xml.find("name=\"fails_with_lines\""), std::string::npos);
    EXPECT_NE(xml.find("<failure message=\"first line&#10;second line&#10;    indented third "
                       "line\">first line\nsecond line\n    indented third line</failure>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"test threw a non-standard exception\">"),
              std::string::npos);
}

TEST(JunitReport, an_unwritable_path_is_refused_before_anything_runs) {
    const TempFolder folder;
    const std::string path = (folder.path() / "missing" / "results.xml").string();
    std::ostringstream out;
    std::ostringstream err;
    // Clears what earlier tests in this process recorded; otherwise the check that nothing ran
    // could fail on their account.
    samples::forget_runs();
    const std::string option = "--junit=" + path;
    const std::vector<std::string_view> args{option, "passes"};
    const int status =
        run_tests(samples::verdict_table(), args, Environment{.out = out, .err = err});

    EXPECT_EQ(status, exit_status::report_not_written);
    EXPECT_TRUE(samples::runs().empty());
    EXPECT_EQ(out.str(), "");
    const std::string message = err.str();
    EXPECT_TRUE(message.starts_with("inflight: cannot write '" + path + "': ")) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

// Removes the folder that the JUnit file is to be written into, while the run is under way.
std::filesystem::path folder_to_remove;

// A test body is a plain function without captures, so the folder reaches it through the global,
// which the test sets before the run.
void removes_the_report_folder() {
    std::filesystem::remove_all(folder_to_remove);
}

TEST(JunitReport, a_report_that_cannot_be_written_at_the_end_turns_a_passing_run_into_a_failure) {
    const TempFolder folder;
    folder_to_remove = folder.path() / "reports";
    // The folder has to exist at the start, or the run would be refused up front as in the test
    // before, and the body would not get to remove it.
    std::filesystem::create_directory(folder_to_remove);
    const std::string path = (folder_to_remove / "results.xml").string();
    constexpr std::array saboteur{
        TestDescriptor{"saboteur", false, false, TestKind::test, {}, removes_the_report_folder}};
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string_view> args{"--junit", path};
    const int status = run_tests(saboteur, args, Environment{.out = out, .err = err});

    // The one test passed, yet the failed write decides the status.
    EXPECT_EQ(status, exit_status::report_not_written);
    EXPECT_NE(out.str().find("test result: ok. 1 passed, 0 failed"), std::string::npos)
        << "the console report still shows how the tests went";
    EXPECT_TRUE(err.str().starts_with("inflight: cannot write '" + path + "': ")) << err.str();
}

}  // namespace
}  // namespace inflight::runner
