#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "inflight/runtime/detail/ref.hpp"

namespace inflight::runtime::detail {

class Scheduler;

// A waiter that has no coroutine frame of its own, such as one child of a join: an object that
// a wake resumes in place of a frame. It lives in its owner's storage, which keeps it where it
// is while it waits.
class Continuation {
public:
    // Runs on the thread of the scheduler that held the wake, once per wake.
    virtual void resume() noexcept = 0;

protected:
    Continuation() noexcept = default;
    Continuation(const Continuation&) noexcept = default;
    Continuation& operator=(const Continuation&) noexcept = default;
    ~Continuation() = default;
};

struct Retry;

// What a Retry runs: one static instance per kind of owner, aligned so that its address leaves
// the owner three bits of its own in the Retry's word.
struct alignas(8) RetryKind {
    // Runs on the thread of the scheduler that held the wake, once per wake.
    void (*retry)(Retry& self) noexcept;
};

// A waiter whose wake is sent back to its owner instead of resuming it: a map call whose fetch
// was lost takes the fetch over on its own runtime, then goes on waiting or resumes its awaiter.
// One word: the kind, and three bits that the owner keeps there for itself.
struct Retry {
    static constexpr std::uintptr_t flag_bits = 7;

    std::uintptr_t word = 0;

    // Null when the owner has set no kind: nothing to run.
    const RetryKind* kind() const noexcept {
        return reinterpret_cast<const RetryKind*>(word & ~flag_bits);
    }
    void set_kind(const RetryKind& kind) noexcept {
        word = reinterpret_cast<std::uintptr_t>(&kind) | (word & flag_bits);
    }
};

// What a wake resumes: a suspended coroutine frame, a continuation or a retry, in one word.
// Awaiters take it in await_suspend, so that every kind of waiter can await them.
class Resumable {
public:
    Resumable() noexcept = default;
    // Both convert implicitly, so that the handle a co_await passes reaches an await_suspend
    // that takes a Resumable.
    template <class Promise>
    Resumable(std::coroutine_handle<Promise> frame) noexcept
        : word_(reinterpret_cast<std::uintptr_t>(frame.address())) {
        assert((word_ & (continuation_bit | retry_bit)) == 0 &&
               "a frame is aligned for its pointers");
    }
    Resumable(Continuation& continuation) noexcept
        : word_(reinterpret_cast<std::uintptr_t>(&continuation) | continuation_bit) {}
    explicit Resumable(Retry& retry) noexcept
        : word_(reinterpret_cast<std::uintptr_t>(&retry) | retry_bit) {}

    void resume() const {
        if (word_ & continuation_bit) {
            reinterpret_cast<Continuation*>(word_ & ~continuation_bit)->resume();
        } else if (word_ & retry_bit) {
            Retry& retry = *reinterpret_cast<Retry*>(word_ & ~retry_bit);
            retry.kind()->retry(retry);
        } else {
            std::coroutine_handle<>::from_address(reinterpret_cast<void*>(word_)).resume();
        }
    }
    // Asks for the first two cache lines of the frame or object that resume() starts with.
    void prefetch() const noexcept {
        const char* const at = reinterpret_cast<const char*>(word_ & ~pointer_bits);
        __builtin_prefetch(at);
        __builtin_prefetch(at + 64);
    }
    explicit operator bool() const noexcept { return word_ != 0; }
    friend bool operator==(Resumable, Resumable) noexcept = default;

private:
    // Frames, continuations and retries are all aligned for pointers, which leaves two bits.
    static constexpr std::uintptr_t continuation_bit = 1;
    static constexpr std::uintptr_t retry_bit = 2;
    static constexpr std::uintptr_t pointer_bits = continuation_bit | retry_bit;

    std::uintptr_t word_ = 0;
};

// Owner of a computation that is resumed only through it, so that a wake arriving after the
// computation was destroyed (possibly on another thread) is dropped instead of resuming freed
// memory. The shared computation of the combinators layer is the one driver.
//
// Counts its own references: wakes hold one each, its owner the first. A driven computation
// waits only on its home, the scheduler where it first suspended: every wake captured inside a
// drive comes back to that scheduler's run loop, which drives it again. So when that run loop
// stops (its block_on returns), the home loses every computation it holds that has not ended:
// nothing could resume one until the loop runs again, and its waiters elsewhere would wait for
// a runtime that nobody drives.
class Driver {
public:
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Resumes `parked`, a suspended waiter inside this driver's computation, if the computation
    // still exists. Called by the run loop of the home scheduler, on its thread.
    virtual void resume_parked(Resumable parked) = 0;
    // The home scheduler dropped a wake for this computation: it can never be resumed.
    virtual void lost() noexcept = 0;

    // Null until the computation first suspends.
    Scheduler* home() const noexcept { return home_.get(); }

protected:
    Driver() noexcept = default;
    virtual ~Driver();

private:
    friend class WakeTarget;
    friend class Scheduler;

    // A new reference, unless the last one is already gone (the driver is being destroyed).
    bool try_add_ref() noexcept {
        std::size_t refs = refs_.load(std::memory_order_relaxed);
        while (refs != 0) {
            if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    // The first wake captured inside a drive fixes the home (a computation that never suspends
    // needs none); the later ones are captured there. Drives never overlap, and a wake reads
    // the home only after its target was handed over, so no lock is needed.
    void settle_home(Scheduler& here) noexcept;

    std::atomic<std::size_t> refs_{1};
    Ref<Scheduler> home_;
    // In the home's list of the computations it holds; guarded by the home's lock of that list.
    Driver* homed_prev_ = nullptr;
    Driver* homed_next_ = nullptr;
};

// The driver whose computation is running on this thread right now, if any. Suspension points
// read it to route their wakes through the driver.
Driver*& current_driver() noexcept;

// Sets the current driver for one scope and restores the previous one (drives can nest). The
// caller keeps the driver alive for the scope; only a wake captured in it takes a reference.
class DriverScope {
public:
    explicit DriverScope(Driver* driver) noexcept;
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    Driver* previous_;
};

// One unit of work in a run queue: resume a waiter, directly or through its driver.
struct Runnable {
    Resumable resumable;
    Ref<Driver> driver;  // null: a plain waiter, resumed directly

    void run() const;
    // Dropped without running (its scheduler shut down): tells the driver.
    void abandon() const noexcept {
        if (driver) driver->lost();
    }
};

// Everything needed to resume one suspended waiter later, from any thread, in two words: the
// waiter, and either the scheduler whose thread resumes it (a plain waiter) or the driver of the
// computation it is part of (whose home scheduler resumes it). Captured when the waiter
// suspends; holds a reference on that scheduler or driver.
//
// A plain task frame is destroyed only by its own scheduler, and only after that scheduler has
// closed its queues, so a wake that races with that destruction is dropped by the closed queue.
class WakeTarget {
public:
    WakeTarget() noexcept = default;
    WakeTarget(WakeTarget&& other) noexcept
        : owner_(std::exchange(other.owner_, 0)), resumable_(other.resumable_) {}
    WakeTarget& operator=(WakeTarget&& other) noexcept {
        WakeTarget moved(std::move(other));
        std::swap(owner_, moved.owner_);
        std::swap(resumable_, moved.resumable_);
        return *this;
    }
    ~WakeTarget() {
        if (owner_) reset();
    }

    // The target for `waiter` suspending now on this thread. Throws std::logic_error when no
    // runtime is running on this thread.
    static WakeTarget capture(Resumable waiter);
    // Throws what capture throws, for a waiter that captures its target later on this thread.
    static void require_runtime();

    explicit operator bool() const noexcept { return owner_ != 0; }
    Resumable resumable() const noexcept { return resumable_; }
    // Makes the wake resume `to` instead; returns what it would have resumed.
    Resumable redirect(Resumable to) noexcept { return std::exchange(resumable_, to); }
    // A target that only keeps `waiter` for its owner to read back: it wakes nothing.
    static WakeTarget keeping(Resumable waiter) noexcept { return WakeTarget(0, waiter); }
    // Queues the resumption on the target's scheduler (from any thread) and empties the target.
    void wake();
    // wake() for every non-empty target of `targets` but `skip` (which may be null), in order.
    // Those of the scheduler running on this thread go to its queue with one release of their
    // references for all of them.
    static void wake_all(WakeTarget* targets, std::size_t count, const WakeTarget* skip);
    // True when the target is a plain waiter whose scheduler is running on this thread, so that
    // it may be resumed directly instead of through the queue.
    bool is_local_plain() const noexcept;
    // The runnable, for the target's own scheduler, which queues it; empties the target.
    Runnable take_runnable() noexcept;

private:
    static constexpr std::uintptr_t driven_bit = 1;

    WakeTarget(std::uintptr_t owner, Resumable resumable) noexcept
        : owner_(owner), resumable_(resumable) {}
    void reset() noexcept;
    Scheduler* scheduler() const noexcept;

    std::uintptr_t owner_ = 0;  // a counted Scheduler*, or a counted Driver* | driven_bit
    Resumable resumable_;
};

}  // namespace inflight::runtime::detail
