#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "inflight/map/map_stats.hpp"

namespace inflight::test_support {

// The counts of a map after `calls` calls that all ended, `fetches` of them running their own
// fetch: each call looked up once and either started a fetch or joined one, and no entry is held.
// The shards' counts are summed, so a count lost or doubled in one shard shows here.
inline void expect_every_call_counted(const MapStats& stats, std::uint64_t calls,
                                      std::uint64_t fetches) {
    EXPECT_EQ(stats.calls, calls);
    EXPECT_EQ(stats.fetches_started, fetches);
    EXPECT_EQ(stats.fetches_started + stats.joins, stats.calls);
    EXPECT_EQ(stats.entries, 0U);
}

}  // namespace inflight::test_support
