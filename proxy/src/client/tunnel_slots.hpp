#pragma once

#include "ops/stats.hpp"

#include <atomic>
#include <cstddef>
#include <utility>

namespace inflight::proxy {

/// The tunnels open at once, held under `--max-tunnels` and counted in `Stats`: a place is taken
/// before an upgrade goes upstream and kept until its tunnel ends. The limit is the one of the
/// settings each upgrade started with, so a reload that lowers it refuses new tunnels and
/// leaves the open ones be. Any thread.
class TunnelSlots {
public:
    explicit TunnelSlots(Stats& stats) : stats_(stats) {}

    /// One tunnel's place; given back when destroyed.
    class [[nodiscard]] Slot {
    public:
        explicit Slot(TunnelSlots* owner) : owner_(owner) {}
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->give_back();
        }
        explicit operator bool() const noexcept { return owner_ != nullptr; }

    private:
        TunnelSlots* owner_;
    };

    /// A place, or an empty one (counted as refused) when `limit` tunnels are open.
    Slot take(std::size_t limit) {
        std::size_t open = open_.load(std::memory_order_relaxed);
        do {
            if (open >= limit) {
                stats_.refused_tunnels.fetch_add(1, std::memory_order_relaxed);
                return Slot(nullptr);
            }
        } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
        stats_.open_tunnels.fetch_add(1, std::memory_order_relaxed);
        return Slot(this);
    }

private:
    void give_back() noexcept {
        open_.fetch_sub(1, std::memory_order_relaxed);
        stats_.open_tunnels.fetch_sub(1, std::memory_order_relaxed);
    }

    Stats& stats_;
    std::atomic<std::size_t> open_{0};
};

}  // namespace inflight::proxy
