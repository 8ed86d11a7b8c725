/*
 * Checks which test names a command line selects. matches_any compares one name with a list of
 * patterns in one mode; passes_name_filters combines two such lists, the filters that select and
 * the skips that remove.
 */
#include "inflight/runner/name_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace inflight::runner {
namespace {

struct MatchCase {
    std::string name;
    std::vector<std::string> patterns;
    MatchMode mode;
    bool expected;
};

TEST(NameFilter, a_name_matches_when_any_pattern_matches_it_in_the_chosen_mode) {
    // An empty list matches nothing, while an empty pattern is part of every name as a substring
    // but equals only the empty name in exact mode. Letter case counts: A::B does not match
    // a::b::c.
    const std::vector<MatchCase> cases{
        {"a::b::c", {"b::c"}, MatchMode::substring, true},
        {"a::b::c", {"x", "a::"}, MatchMode::substring, true},
        {"a::b::c", {"x", "y"}, MatchMode::substring, false},
        {"a::b::c", {}, MatchMode::substring, false},
        {"a::b::c", {""}, MatchMode::substring, true},
        {"a::b::c", {"A::B"}, MatchMode::substring, false},
        {"a::b::c", {"a::b::c"}, MatchMode::exact, true},
        {"a::b::c", {"b::c"}, MatchMode::exact, false},
        {"a::b::c", {"a::b::c::d"}, MatchMode::exact, false},
        {"a::b::c", {"x", "a::b::c"}, MatchMode::exact, true},
        {"a::b::c", {""}, MatchMode::exact, false},
        {"", {""}, MatchMode::exact, true},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(matches_any(c.name, c.patterns, c.mode), c.expected)
            << "name '" << c.name << "', " << c.patterns.size() << " pattern(s), mode "
            << (c.mode == MatchMode::exact ? "exact" : "substring");
    }
}

struct FilterCase {
    std::string name;
    std::vector<std::string> filters;
    std::vector<std::string> skips;
    MatchMode mode;
    bool expected;
};

TEST(NameFilter, filters_select_and_skips_remove_whatever_the_filters_selected) {
    // No filters means that everything is selected, the opposite of what matches_any answers for
    // an empty list. A skip wins over a filter that selected the same name. The mode governs both
    // lists: in exact mode the skip run leaves a::run in, as it is not the whole name.
    const std::vector<FilterCase> cases{
        {"a::run", {}, {}, MatchMode::substring, true},
        {"a::run", {"run"}, {}, MatchMode::substring, true},
        {"a::run", {"walk"}, {}, MatchMode::substring, false},
        {"a::run", {}, {"run"}, MatchMode::substring, false},
        {"a::run", {"a::"}, {"run"}, MatchMode::substring, false},
        {"a::run", {"a::"}, {"walk"}, MatchMode::substring, true},
        {"a::run", {}, {"run"}, MatchMode::exact, true},
        {"a::run", {}, {"a::run"}, MatchMode::exact, false},
        {"a::run", {"a::run"}, {"a::walk"}, MatchMode::exact, true},
        {"a::run", {"run"}, {}, MatchMode::exact, false},
    };
    for (const FilterCase& c : cases) {
        EXPECT_EQ(passes_name_filters(c.name, c.filters, c.skips, c.mode), c.expected)
            << "name '" << c.name << "', " << c.filters.size() << " filter(s), " << c.skips.size()
            << " skip(s), mode " << (c.mode == MatchMode::exact ? "exact" : "substring");
    }
}

}  // namespace
}  // namespace inflight::runner
