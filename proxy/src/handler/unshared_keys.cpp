/*
 * Maps a keyed hash of each key to the time its memory ends, and queues the same pairs in the
 * order remembered. The map decides: a queued pair counts only while the map holds the same end
 * time, so lookups and removals leave the queue alone. Changes to the map refresh count_ under the
 * mutex, which lets empty() answer without it.
 */
#include "handler/unshared_keys.hpp"

#include "inflight/map/detail/siphash.hpp"

namespace inflight::proxy {

UnsharedKeys::UnsharedKeys(std::size_t capacity)
    : capacity_(capacity), seed_(inflight::detail::KeyedStringHash::random_key()) {
}

std::uint64_t UnsharedKeys::hash(std::string_view key) const noexcept {
    return inflight::detail::siphash24(seed_, key);
}

bool UnsharedKeys::contains(std::string_view key, Clock::time_point now) {
    if (empty()) return false;
    const auto h = hash(key);
    std::lock_guard lock(mutex_);
    auto it = until_.find(h);
    if (it == until_.end()) return false;
    // The end is exclusive: with a ttl of 500 ms, a key is remembered at 499 ms and dropped at
    // 500.
    if (it->second > now) return true;
    until_.erase(it);
    count_.store(until_.size(), std::memory_order_relaxed);
    return false;
}

void UnsharedKeys::remember(std::string_view key, Clock::time_point now,
                            std::chrono::milliseconds ttl) {
    // Without the capacity test, a capacity of zero would still store a key, since the loop below
    // stops once order_ is empty.
    if (ttl.count() <= 0 || capacity_ == 0) return;
    const auto h = hash(key);
    const auto until = now + ttl;
    std::lock_guard lock(mutex_);
    if (auto it = until_.find(h); it != until_.end()) {
        it->second = until;
    } else {
        // Room first: the memories that ended, then the oldest.
        while (until_.size() >= capacity_ && !order_.empty()) {
            const auto [old, at] = order_.front();
            order_.pop_front();
            // A stale pair frees no room, so the loop goes on to the next.
            if (auto found = until_.find(old); found != until_.end() && found->second == at)
                until_.erase(found);
        }
        until_.emplace(h, until);
    }
    order_.emplace_back(h, until);
    // Renewals append without evicting, so the queue can outgrow the map; with capacity 100, the
    // 201st pair triggers a sweep.
    if (order_.size() > 2 * capacity_) compact();
    count_.store(until_.size(), std::memory_order_relaxed);
}

void UnsharedKeys::forget(std::string_view key) {
    if (empty()) return;
    const auto h = hash(key);
    std::lock_guard lock(mutex_);
    until_.erase(h);
    count_.store(until_.size(), std::memory_order_relaxed);
}

std::size_t UnsharedKeys::size() const {
    std::lock_guard lock(mutex_);
    return until_.size();
}

void UnsharedKeys::compact() {
    std::deque<std::pair<std::uint64_t, Clock::time_point>> live;
    for (const auto& entry : order_)
        if (auto it = until_.find(entry.first); it != until_.end() && it->second == entry.second)
            live.push_back(entry);
    order_.swap(live);
}

}  // namespace inflight::proxy
