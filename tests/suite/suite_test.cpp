/*
 * Checks the scenario table as data, without running a scenario. One test covers the names, flags
 * and functions of the entries; the other opens the source file that each entry points to and
 * compares the marked text with the entry's name. Moving a scenario within its source therefore
 * fails here unless its location moves too.
 */
#include "inflight/tests/suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace inflight::tests {
namespace {

std::vector<std::string> source_lines(std::string_view relative) {
    std::ifstream in(std::string(INFLIGHT_SOURCE_DIR) + "/" + std::string(relative));
    std::vector<std::string> lines;
    // Line n of the file lands at index n - 1; an unreadable file gives an empty vector.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ScenarioTable, ListsTheEightScenariosInByteOrderWithTheSameMarks) {
    std::vector<std::string> names;
    for (const runner::TestDescriptor& d : scenario_table) {
        names.emplace_back(d.name);
        EXPECT_EQ(d.name.rfind("inflight::tests::", 0), 0u) << d.name;
        EXPECT_FALSE(d.ignored);
        EXPECT_FALSE(d.should_abort);
        EXPECT_EQ(d.kind, runner::TestKind::test);
        EXPECT_NE(d.function, nullptr);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // is_sorted accepts equal neighbours, so duplicates need this check; in sorted names they
    // stand side by side.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.size(), 8u);
}

TEST(ScenarioTable, EachLocationPointsAtTheScenarioNameInItsSource) {
    for (const runner::TestDescriptor& d : scenario_table) {
        const auto lines = source_lines(d.location.file);
        ASSERT_FALSE(lines.empty()) << "cannot read " << d.location.file;
        ASSERT_EQ(d.location.start_line, d.location.end_line);
        ASSERT_LE(d.location.start_line, lines.size()) << d.name;
        const std::string& line = lines[d.location.start_line - 1];
        const std::string_view name = d.name.substr(d.name.rfind("::") + 2);
        // Columns count from 1 and the end is exclusive: 12 to 32 gives substr(11, 20), the length
        // of "error_does_not_latch". A start of 0 would wrap around in the subtraction.
        ASSERT_GE(d.location.start_column, 1u);
        EXPECT_EQ(line.substr(d.location.start_column - 1,
                              d.location.end_column - d.location.start_column),
                  name)
            << d.name << " at line " << d.location.start_line << ": " << line;
    }
}

}  // namespace
}  // namespace inflight::tests
