/*
 * Decides by name whether a test is selected: it must match a filter, if there are some, and no
 * skip pattern.
 */
#include "inflight/runner/name_filter.hpp"

#include <algorithm>

namespace inflight::runner {

namespace {

bool matches(std::string_view name, std::string_view pattern, MatchMode mode) {
    // An empty pattern is part of every name, but in exact mode it equals only an empty name.
    return mode == MatchMode::exact ? name == pattern
                                    : name.find(pattern) != std::string_view::npos;
}

}  // namespace

bool matches_any(std::string_view name, std::span<const std::string> patterns, MatchMode mode) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return matches(name, pattern, mode); });
}

bool passes_name_filters(std::string_view name, std::span<const std::string> filters,
                         std::span<const std::string> skips, MatchMode mode) {
    // The empty check is needed because matches_any is false for an empty list, which would
    // deselect every test. Skips win over filters.
    return (filters.empty() || matches_any(name, filters, mode)) && !matches_any(name, skips, mode);
}

}  // namespace inflight::runner
