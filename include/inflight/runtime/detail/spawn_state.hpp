#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

// A spawned task as its scheduler knows it: linked while the task is unfinished, so that
// shutdown can destroy it where it stands. Touched only on the scheduler's thread.
struct SpawnedNode {
    SpawnedNode* prev = nullptr;
    SpawnedNode* next = nullptr;

    void unlink() noexcept {
        if (!next) return;
        prev->next = next;
        next->prev = prev;
        prev = next = nullptr;
    }
};

// What a spawned task shares with its join handle. It lies in front of the task's coroutine frame,
// in the frame's allocation (see TaskMemory, which also keeps the task's result there), so that a
// spawn allocates once. Every task frame has room for it, since a frame exists before anyone
// knows whether it will be spawned; for a task that is not, it stays unused.
//
// Two owners once spawned: the frame and the join handle. The frame goes when the body ends, or
// earlier when its runtime destroys it unfinished (then the task is cancelled); the handle goes
// when it is dropped or its output taken. The last of the two frees the allocation, so the
// handle can read the result and how the task ended after the frame is gone.
class SpawnState {
public:
    // `block_bytes`: the size of the allocation that the state lies in.
    explicit SpawnState(std::size_t block_bytes) noexcept
        : block_bytes_(static_cast<std::uint32_t>(block_bytes)) {}
    SpawnState(const SpawnState&) = delete;
    SpawnState& operator=(const SpawnState&) = delete;

    static SpawnState& of(void* frame) noexcept {
        return *std::launder(static_cast<SpawnState*>(frame) - 1);
    }
    static SpawnState& of(SpawnedNode& node) noexcept {
        return *reinterpret_cast<SpawnState*>(&node);
    }
    std::coroutine_handle<> frame() noexcept {
        return std::coroutine_handle<>::from_address(this + 1);
    }
    SpawnedNode& node() noexcept { return node_; }

    // Hands the task to a scheduler (which links node() and queues the frame).
    void start(std::uint64_t id) noexcept {
        id_ = id;
        flags_.store(spawned | 2 * one_owner, std::memory_order_relaxed);
    }
    std::uint64_t id() const noexcept { return id_; }
    std::size_t block_bytes() const noexcept { return block_bytes_; }

    // The body reached its final suspension, on its scheduler's thread: wakes the joiner and
    // destroys the frame. Does nothing for a task that was not spawned.
    void end_body() {
        if (!(flags_.load(std::memory_order_relaxed) & spawned)) return;
        node_.unlink();
        end(ended);
        frame().destroy();
    }
    // The frame is being destroyed: if the body had not ended, the task was cancelled.
    void frame_destroyed() {
        const std::uint32_t flags = flags_.load(std::memory_order_acquire);
        if ((flags & spawned) && !(flags & ended)) end(ended | cancelled);
    }
    // The frame's memory is being given back: true when nothing else needs the allocation.
    bool release_frame() noexcept {
        return !(flags_.load(std::memory_order_relaxed) & spawned) || release_owner();
    }

    // For the handle, on any thread.
    bool has_ended() const noexcept { return flags_.load(std::memory_order_acquire) & ended; }
    // Precondition: has_ended().
    bool was_cancelled() const noexcept {
        return flags_.load(std::memory_order_acquire) & cancelled;
    }
    // Registers the handle's awaiter; false (nothing registered) when the task has ended.
    bool wait(WakeTarget target) {
        joiner_ = std::move(target);
        std::uint32_t flags = flags_.load(std::memory_order_relaxed);
        while (!(flags & ended)) {
            if (flags_.compare_exchange_weak(flags, flags | joiner_set, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
        joiner_ = WakeTarget{};
        return false;
    }
    // Withdraws the awaiter; once the task has ended, the ending side has taken it already.
    void withdraw() noexcept {
        std::uint32_t flags = flags_.load(std::memory_order_relaxed);
        while (!(flags & ended)) {
            if (flags_.compare_exchange_weak(flags, flags & ~joiner_set, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
                joiner_ = WakeTarget{};
                return;
            }
        }
    }
    // The handle lets go: true when nothing else needs the allocation.
    bool release_handle() noexcept { return release_owner(); }

private:
    static constexpr std::uint32_t spawned = 1;     // handed to a scheduler
    static constexpr std::uint32_t ended = 2;       // the body ended or was destroyed: final
    static constexpr std::uint32_t cancelled = 4;   // destroyed before its end (runtime shutdown)
    static constexpr std::uint32_t joiner_set = 8;  // joiner_ holds the handle's awaiter
    static constexpr std::uint32_t one_owner = 16;  // the owners are counted above the flags

    // Whoever sets `ended` takes the joiner, if one was registered, and wakes it.
    void end(std::uint32_t how) {
        if (flags_.fetch_or(how, std::memory_order_acq_rel) & joiner_set) {
            WakeTarget joiner = std::move(joiner_);
            joiner.wake();
        }
    }
    bool release_owner() noexcept {
        // The last owner is alone with the state: nobody else can change it, so it needs no
        // locked instruction to find that out.
        if (flags_.load(std::memory_order_acquire) / one_owner == 1) return true;
        const std::uint32_t before = flags_.fetch_sub(one_owner, std::memory_order_acq_rel);
        return before / one_owner == 1;
    }

    SpawnedNode node_;   // first: the scheduler's list reaches this state by it
    WakeTarget joiner_;  // the handle's awaiter while `joiner_set`; see wait() and end()
    std::atomic<std::uint32_t> flags_{0};  // the flags below, and the owners above them
    std::uint32_t block_bytes_;            // where the state lies: see TaskMemory
    std::uint64_t id_ = 0;                 // the task's number, for join errors
};

static_assert(sizeof(SpawnState) % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0,
              "a frame after the state keeps the allocator's alignment");
static_assert(std::is_standard_layout_v<SpawnState>, "the node is reached by its address");

}  // namespace inflight::runtime::detail
