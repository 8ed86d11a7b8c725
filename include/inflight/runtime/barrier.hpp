#pragma once

#include <coroutine>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "inflight/runtime/detail/waiter_list.hpp"

namespace inflight::runtime {

/// What `Barrier::wait` yields: whether this party was the one that released the barrier.
struct BarrierWaitResult {
    bool is_leader = false;
};

/// A barrier for a fixed number of parties, reusable round after round.
///
/// Each `co_await barrier.wait()` is one arrival. The first n - 1 arrivals of a round suspend; the
/// n-th passes at once, without suspending, and releases the others, which are resumed on their
/// own runtimes. The n-th party's wait yields `is_leader == true`, every other's false. Safe to
/// share between runtimes on several threads (hold it through a `std::shared_ptr`). Destroying a
/// suspended wait withdraws the waiter, but its arrival still counts.
class Barrier {
public:
    /// Throws std::invalid_argument when `parties` is 0.
    explicit Barrier(std::size_t parties) : parties_(parties) {
        if (parties == 0) throw std::invalid_argument("a barrier needs at least one party");
    }
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    class [[nodiscard]] Wait {
    public:
        explicit Wait(Barrier& barrier) noexcept : barrier_(barrier) {}
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        // Whether the node is still linked is read under the lock: a releasing thread unlinks
        // it and then moves its target out, both under the lock, so this frame may not die
        // between the two.
        ~Wait() {
            if (parked_) {
                std::lock_guard lock(barrier_.mutex_);
                barrier_.waiting_.remove(node_);
            }
        }

        bool await_ready() const noexcept { return false; }
        bool await_suspend(detail::Resumable awaiter) {
            std::vector<detail::WakeTarget> released;
            {
                std::lock_guard lock(barrier_.mutex_);
                if (++barrier_.arrived_ < barrier_.parties_) {
                    node_.target = detail::WakeTarget::capture(awaiter);
                    barrier_.waiting_.push_back(node_);
                    parked_ = true;
                    return true;
                }
                barrier_.arrived_ = 0;
                released = barrier_.waiting_.take_all();
            }
            is_leader_ = true;
            for (detail::WakeTarget& target : released) target.wake();
            return false;
        }
        BarrierWaitResult await_resume() noexcept {
            parked_ = false;  // the release unlinked the node before waking this party
            return {is_leader_};
        }

    private:
        Barrier& barrier_;
        detail::WaiterNode node_;
        bool is_leader_ = false;
        bool parked_ = false;  // linked at suspension; only this party's thread reads it
    };

    /// One arrival; `co_await` it.
    Wait wait() noexcept { return Wait(*this); }

private:
    const std::size_t parties_;
    std::mutex mutex_;
    std::size_t arrived_ = 0;     // guarded by mutex_: arrivals in the current round
    detail::WaiterList waiting_;  // guarded by mutex_: the suspended parties of this round
};

}  // namespace inflight::runtime
