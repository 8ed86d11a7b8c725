#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace inflight {

/// A snapshot of one map's counts since it was made. Each figure is read on its own, without
/// the map's lock, so figures read while calls are in progress may be a moment apart.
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

// The live counts behind MapStats, in cache lines of their own, so that reading them never
// pulls the line of the map's lock away from a caller holding it.
struct alignas(64) MapCounters {
    // Only holders of the map's lock write these: a plain increment, no locked instruction.
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> fetches_started{0};
    std::atomic<std::uint64_t> joins{0};
    std::atomic<std::uint64_t> forgotten{0};
    std::atomic<std::size_t> entries{0};
    std::atomic<std::size_t> peak_entries{0};
    // Written by callers outside the lock.
    std::atomic<std::uint64_t> ended_with_error{0};
    std::atomic<std::uint64_t> ended_with_exception{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> left_early{0};

    template <class N>
    static void bump_locked(std::atomic<N>& counter) noexcept {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    template <class N>
    static void bump(std::atomic<N>& counter) noexcept {
        counter.fetch_add(1, std::memory_order_relaxed);
    }

    // Under the lock, after the table changed size.
    void entries_now(std::size_t count) noexcept {
        entries.store(count, std::memory_order_relaxed);
        if (count > peak_entries.load(std::memory_order_relaxed)) {
            peak_entries.store(count, std::memory_order_relaxed);
        }
    }

    MapStats snapshot() const noexcept {
        constexpr auto relaxed = std::memory_order_relaxed;
        MapStats out;
        out.calls = calls.load(relaxed);
        out.fetches_started = fetches_started.load(relaxed);
        out.joins = joins.load(relaxed);
        out.ended_with_error = ended_with_error.load(relaxed);
        out.ended_with_exception = ended_with_exception.load(relaxed);
        out.lost = lost.load(relaxed);
        out.forgotten = forgotten.load(relaxed);
        out.left_early = left_early.load(relaxed);
        out.entries = entries.load(relaxed);
        out.peak_entries = peak_entries.load(relaxed);
        return out;
    }
};

}  // namespace detail

}  // namespace inflight
