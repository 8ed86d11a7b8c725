#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <mutex>
#include <vector>

#include "inflight/runtime/detail/epoll_driver.hpp"
#include "inflight/runtime/detail/timer_heap.hpp"
#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

// A spawned task's frame as the scheduler knows it: linked while the task is unfinished, so that
// shutdown can destroy it where it stands.
struct SpawnedNode {
    SpawnedNode* prev = nullptr;
    SpawnedNode* next = nullptr;
    std::coroutine_handle<> frame;
};

// The single-threaded scheduler behind a Runtime: a run queue, a remote queue that other threads
// push to, the timer heap and the epoll driver.
//
// The run loop works in passes: the runnables queued when a pass starts run, each to its next
// suspension; whatever they wake waits for the next pass; timers and I/O are looked at between
// passes. So no task starves timers or I/O, and every call made in one pass happens before any
// timer can fire that was armed in that pass.
//
// Counts its own references (see Ref): its runtime holds one, and so does every wake target
// and driver that may still resume something here, so a late wake finds a closed queue rather
// than freed memory.
class Scheduler {
public:
    struct Config {
        bool io = false;
        bool time = false;
    };

    // Throws BuildError when the epoll driver cannot be set up.
    explicit Scheduler(Config config);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // The scheduler whose run loop is running on this thread, or null.
    static Scheduler* current() noexcept;
    // The current scheduler for an awaiter named `what` that needs one of its drivers; throws
    // std::logic_error saying what is missing: a running runtime, or the driver (`enabled` false),
    // which `enable_call` on the Builder switches on.
    static Scheduler& current_with(const char* what, bool (Scheduler::*enabled)() const noexcept,
                                   const char* driver, const char* enable_call);

    bool io_enabled() const noexcept { return config_.io; }
    bool time_enabled() const noexcept { return config_.time; }

    // Queues a runnable for the next pass; from any thread. After shutdown it is abandoned.
    void schedule(Runnable runnable);

    // Timers. add_timer runs on this scheduler's thread; cancel_timer on any thread. False from
    // cancel_timer: the entry was not queued (it fired, and its wake is on its way, or it never
    // was added).
    void add_timer(TimerEntry& entry, Clock::time_point deadline);
    bool cancel_timer(TimerEntry& entry) noexcept;

    // Readiness waits. add_io runs on this scheduler's thread; cancel_io on any thread.
    void add_io(IoWait& wait) { epoll_.add(wait); }
    void cancel_io(IoWait& wait) noexcept { epoll_.cancel(wait); }

    // Spawned tasks, on this scheduler's thread (or before it first runs).
    void adopt(SpawnedNode& node) noexcept;
    void forget(SpawnedNode& node) noexcept;

    // Runs passes on the calling thread until `root` is done. `root` runs first.
    // Precondition: no run loop is running on this thread.
    void run_until_done(std::coroutine_handle<> root);

    // Drops everything queued and registered, then destroys every unfinished spawned task.
    // Idempotent; the scheduler refuses work afterwards.
    void shutdown() noexcept;

private:
    void pull_remote();
    void poll(bool may_block);
    void drop_everything(std::vector<Runnable>& dropped) noexcept;

    std::atomic<std::size_t> refs_{1};
    const Config config_;
    EpollDriver epoll_;

    // Owned by the running thread.
    std::vector<Runnable> ready_;  // queued for the next pass
    std::vector<Runnable> pass_;   // the pass being run
    SpawnedNode spawned_;          // sentinel of the list of unfinished spawned tasks

    std::mutex remote_mutex_;
    std::vector<Runnable> remote_;  // guarded by remote_mutex_
    bool remote_notified_ = false;  // guarded by remote_mutex_: the eventfd was written
    bool closed_ = false;           // guarded by remote_mutex_

    std::mutex timer_mutex_;
    TimerHeap timers_;  // guarded by timer_mutex_
};

}  // namespace inflight::runtime::detail
