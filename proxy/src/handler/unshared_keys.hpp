#pragma once

#include "inflight/map/detail/keyed_hash.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace inflight::proxy {

/// The coalescing keys whose last answer could not be shared (private, no-store, Set-Cookie,
/// a Vary no other client matches), remembered for a while, so that their requests go upstream
/// at once instead of waiting on a fetch whose answer they would not receive.
///
/// Only the decision is kept, never an answer: a 64-bit keyed hash of the key (a hash that
/// collides sends a request alone, never shares one) and when the memory ends. At most
/// `capacity` keys; when full, the one remembered longest ago makes room. How long a key is
/// remembered is the remembering request's setting, so a reload applies to keys remembered
/// after it. Thread-safe.
class UnsharedKeys {
public:
    using Clock = std::chrono::steady_clock;

    explicit UnsharedKeys(std::size_t capacity);

    /// Whether `key` is remembered at `now`; a memory that ended is dropped.
    bool contains(std::string_view key, Clock::time_point now);
    /// Remembers `key` for `ttl` from `now` (again, if it was); nothing when `ttl` is zero.
    void remember(std::string_view key, Clock::time_point now, std::chrono::milliseconds ttl);
    /// An answer for `key` could be shared again.
    void forget(std::string_view key);

    std::size_t size() const;
    /// Whether nothing is remembered, without the lock: what most requests ask.
    bool empty() const noexcept { return count_.load(std::memory_order_relaxed) == 0; }

private:
    std::uint64_t hash(std::string_view key) const noexcept;
    void compact();  // under mutex_

    std::size_t capacity_;
    inflight::detail::SipKey seed_;
    mutable std::mutex mutex_;
    // When each remembered key's memory ends. Guarded by mutex_.
    std::unordered_map<std::uint64_t, Clock::time_point> until_;
    // The same in the order they were remembered, so the oldest first, with entries a later
    // remember or a forget made stale (their time differs from until_'s). Guarded by mutex_.
    std::deque<std::pair<std::uint64_t, Clock::time_point>> order_;
    std::atomic<std::size_t> count_{0};  // until_.size(), written under mutex_
};

}  // namespace inflight::proxy
