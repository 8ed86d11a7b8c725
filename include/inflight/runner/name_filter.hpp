#pragma once

#include <span>
#include <string>
#include <string_view>

namespace inflight::runner {

/// How a pattern is compared with a test's name.
enum class MatchMode {
    substring,  // the name contains the pattern (the empty pattern matches every name)
    exact,      // the name equals the pattern
};

/// True when `name` matches at least one of `patterns`; false when there are none.
bool matches_any(std::string_view name, std::span<const std::string> patterns, MatchMode mode);

/// The command line's name rule: a name is kept when it matches a filter (or there are no filters)
/// and matches no skip pattern.
bool passes_name_filters(std::string_view name, std::span<const std::string> filters,
                         std::span<const std::string> skips, MatchMode mode);

}  // namespace inflight::runner
