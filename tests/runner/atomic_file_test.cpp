/*
 * Writes and checks files in a temporary folder that each test makes for itself. Both functions
 * under test return an empty optional on success and a message on failure, so the tests compare
 * with nullopt or search the text for the path. Each test also lists the folder, so that a
 * leftover temporary file fails it just as wrong contents would.
 */
#include "inflight/runner/atomic_file.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace inflight::runner {
namespace {

using testing::read_file;
using testing::TempFolder;

TEST(AtomicFile, a_new_file_holds_exactly_the_contents_and_no_temporary_file_is_left) {
    const TempFolder folder;
    const auto target = folder.path() / "report.xml";
    EXPECT_EQ(write_file_atomically(target.string(), "<a>\n</a>\n"), std::nullopt);
    EXPECT_EQ(read_file(target), "<a>\n</a>\n");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"report.xml"});
}

TEST(AtomicFile, an_existing_file_is_replaced_whole_never_appended_to) {
    const TempFolder folder;
    const auto target = folder.path() / "report.xml";
    // The unnamed stream closes at the end of this statement, so the old text is on disk before
    // the replacement starts. It is longer than "new", so any tail left behind would show.
    std::ofstream(target) << "an older and much longer report that must disappear entirely";
    EXPECT_EQ(write_file_atomically(target.string(), "new"), std::nullopt);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"report.xml"});
}

TEST(AtomicFile, an_unusable_path_is_refused_with_a_reason_and_leaves_nothing_behind) {
    const TempFolder folder;
    std::filesystem::create_directory(folder.path() / "a_folder");
    // Three different reasons: the parent folder does not exist, the target is itself a folder,
    // and the path ends in a slash and so names no file.
    const std::vector<std::string> unusable{
        (folder.path() / "missing" / "report.xml").string(),
        (folder.path() / "a_folder").string(),
        folder.path().string() + "/",
    };
    for (const std::string& path : unusable) {
        const auto checked = check_writable(path);
        ASSERT_TRUE(checked.has_value()) << path;
        EXPECT_NE(checked->find("cannot write '" + path + "'"), std::string::npos) << *checked;

        const auto written = write_file_atomically(path, "x");
        ASSERT_TRUE(written.has_value()) << path;
        EXPECT_NE(written->find(path), std::string::npos) << *written;
    }
    // The "missing" parent was not created on the way either.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"a_folder"});
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "a_folder"));
}

TEST(AtomicFile, checking_a_usable_path_neither_creates_nor_changes_it) {
    const TempFolder folder;
    const auto fresh = folder.path() / "fresh.xml";
    const auto existing = folder.path() / "existing.xml";
    std::ofstream(existing) << "keep me";
    EXPECT_EQ(check_writable(fresh.string()), std::nullopt);
    EXPECT_EQ(check_writable(existing.string()), std::nullopt);
    // The successful check of fresh.xml left no empty file behind.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"existing.xml"});
    EXPECT_EQ(read_file(existing), "keep me");
}

}  // namespace
}  // namespace inflight::runner
