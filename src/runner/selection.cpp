/*
 * Gives each test one disposition, in input order, from its kind, its name and the setting for
 * ignored tests.
 */
#include "inflight/runner/selection.hpp"

#include "inflight/runner/name_filter.hpp"

namespace inflight::runner {

Disposition classify(const TestDescriptor& test, const Options& options) {
    const auto mode = options.exact ? MatchMode::exact : MatchMode::substring;
    // Kinds do not mix in one run: a plain test without bench compares false with false and is
    // wanted.
    const bool wanted_kind = (test.kind == TestKind::benchmark) == options.bench;
    if (!wanted_kind || !passes_name_filters(test.name, options.filters, options.skips, mode)) {
        return Disposition::filtered_out;
    }
    // Kind and name have already passed here, so an ignored test excluded by name counts as
    // filtered out.
    switch (options.ignored) {
        case IgnoredTests::report:
            return test.ignored ? Disposition::ignore : Disposition::run;
        case IgnoredTests::only:
            return test.ignored ? Disposition::run : Disposition::filtered_out;
        case IgnoredTests::include:
            return Disposition::run;
    }
    return Disposition::run;
}

std::vector<Disposition> select_tests(std::span<const TestDescriptor> tests,
                                      const Options& options) {
    std::vector<Disposition> dispositions;
    dispositions.reserve(tests.size());
    for (const TestDescriptor& test : tests) dispositions.push_back(classify(test, options));
    return dispositions;
}

}  // namespace inflight::runner
