#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace inflight::proxy {

class SharedBody;

/// The memory that the bodies of every answer in the process may hold together.
///
/// Every block of every `SharedBody` is taken from here and given back when it is freed, so
/// `held()` is the bytes of bodies in memory now, whoever holds them. Above half the capacity
/// the budget is `near()`: bodies then keep no more than a short lead ahead of their fastest
/// reader and release what every reader has written. A block that does not fit is made room
/// for by cutting the readers furthest behind, over all bodies, never one that keeps pace with
/// its body's front; when nothing can be cut, the producer waits (`SharedBody::room`).
/// Thread-safe.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    bool near() const noexcept { return held() >= capacity_ / 2; }

    /// Takes `n` bytes if they fit.
    bool try_take(std::size_t n) noexcept;
    /// Takes `n` bytes, cutting the readers furthest behind where they do not fit; false when
    /// they still do not. No body's mutex may be held.
    bool take_or_cut(std::size_t n);
    /// Gives back `n` bytes and wakes the producers waiting for room.
    void give_back(std::size_t n) noexcept;

    // Bodies in memory, so that the furthest-behind readers can be found; and those whose
    // producer waits for room. Neither is called under a body's mutex, except `give_back`,
    // which takes only this budget's own.
    struct Entry {
        const SharedBody* raw;
        std::weak_ptr<SharedBody> weak;
    };
    using Place = std::list<Entry>::iterator;
    Place enter(const std::shared_ptr<SharedBody>& body);
    void leave(Place place);
    void wait_for_room(const std::shared_ptr<SharedBody>& body);

    /// Clients cut to make room.
    std::uint64_t cuts() const noexcept { return cuts_.load(std::memory_order_relaxed); }
    /// Pieces of bodies read from upstream: each read that put bytes into a body.
    std::uint64_t pieces() const noexcept { return pieces_.load(std::memory_order_relaxed); }
    void count_piece() noexcept { pieces_.fetch_add(1, std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::uint64_t> cuts_{0};
    std::atomic<std::uint64_t> pieces_{0};
    std::atomic<bool> anyone_waits_{false};  // a shortcut for give_back; set under mutex_
    std::mutex mutex_;
    // Guarded by mutex_: every body in memory, and the bodies whose producer waits for room.
    std::list<Entry> bodies_;
    std::vector<std::weak_ptr<SharedBody>> waiting_;
};

}  // namespace inflight::proxy
