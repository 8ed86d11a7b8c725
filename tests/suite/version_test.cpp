// The generated version header agrees with itself and with the version the build declares.
#include "inflight/version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

// The numeric macros are joined with dots, so 1, 2 and 3 must give "1.2.3"; the string macro and
// the constants are then compared with the same values.
TEST(Version, TheStringIsMajorMinorPatchAndTheMacrosMatchTheConstants) {
    EXPECT_EQ(inflight::version_string, std::to_string(INFLIGHT_VERSION_MAJOR) + "." +
                                            std::to_string(INFLIGHT_VERSION_MINOR) + "." +
                                            std::to_string(INFLIGHT_VERSION_PATCH));
    EXPECT_EQ(inflight::version_string, INFLIGHT_VERSION_STRING);
    EXPECT_EQ(inflight::version_major, INFLIGHT_VERSION_MAJOR);
    EXPECT_EQ(inflight::version_minor, INFLIGHT_VERSION_MINOR);
    EXPECT_EQ(inflight::version_patch, INFLIGHT_VERSION_PATCH);
}

TEST(Version, IsTheOneDeclaredInTheTopLevelCMakeLists) {
    std::ifstream file(std::string(INFLIGHT_SOURCE_DIR) + "/CMakeLists.txt");
    ASSERT_TRUE(file) << "cannot read the top-level CMakeLists.txt";
    std::stringstream text;
    text << file.rdbuf();
    // The match keeps iterators into this string, so it must be a named object that outlives
    // `match`.
    const std::string content = text.str();
    std::smatch match;
    // Group 1 captures the three numbers alone. The spacing is matched literally, so reformatting
    // the project line in CMake fails the search.
    const std::regex declared(R"(project\(inflight VERSION (\d+\.\d+\.\d+))");
    ASSERT_TRUE(std::regex_search(content, match, declared));
    EXPECT_EQ(match[1].str(), inflight::version_string);
}

}  // namespace
