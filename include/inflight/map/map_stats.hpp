#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace inflight {

/// A snapshot of one map's counts since it was made. Each figure is read on its own, without
/// the map's locks (and summed over the shards of its table), so figures read while calls are in
/// progress may be a moment apart.
struct MapStats {
    std::uint64_t calls = 0;                 // look-ups: every call that reached the table
    std::uint64_t fetches_started = 0;       // calls whose factory was invoked and gave a fetch
    std::uint64_t joins = 0;                 // calls that joined a fetch held already
    std::uint64_t ended_with_error = 0;      // fetches that ended with an error value
    std::uint64_t ended_with_exception = 0;  // fetches whose computation threw
    std::uint64_t lost = 0;                  // fetches lost with the runtime they waited on
    std::uint64_t forgotten = 0;             // entries removed by `forget`
    std::uint64_t left_early = 0;  // callers gone before the outcome: deadline, stop, destroyed
    std::size_t entries = 0;       // entries held now
    std::size_t peak_entries = 0;  // the most entries held at once
};

namespace detail {

// The live counts behind MapStats that callers write outside the table's locks, in cache lines
// of their own, so that reading them never pulls a shard's line away from a caller holding its
// lock. Each shard keeps the counts that its lock guards (ShardedTable::Shard::Counts).
struct alignas(64) MapCounters {
    std::atomic<std::uint64_t> ended_with_error{0};
    std::atomic<std::uint64_t> ended_with_exception{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> left_early{0};

    // For a counter that only holders of one lock write: a plain increment, no locked
    // instruction.
    template <class N>
    static void bump_locked(std::atomic<N>& counter) noexcept {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    template <class N>
    static void bump(std::atomic<N>& counter) noexcept {
        counter.fetch_add(1, std::memory_order_relaxed);
    }

    // The counts kept here; the table adds its shards' own.
    MapStats snapshot() const noexcept {
        constexpr auto relaxed = std::memory_order_relaxed;
        MapStats out;
        out.ended_with_error = ended_with_error.load(relaxed);
        out.ended_with_exception = ended_with_exception.load(relaxed);
        out.lost = lost.load(relaxed);
        out.left_early = left_early.load(relaxed);
        return out;
    }
};

}  // namespace detail

}  // namespace inflight
