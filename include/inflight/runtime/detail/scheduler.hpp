#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "inflight/runtime/detail/epoll_driver.hpp"
#include "inflight/runtime/detail/spawn_state.hpp"
#include "inflight/runtime/detail/timer_heap.hpp"
#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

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

    // Queues a runnable for the next pass; from any thread. On the thread running this
    // scheduler it goes straight to the run queue; from anywhere else through the remote queue,
    // and once shutdown has closed that queue it is abandoned instead. Shutdown never runs while
    // a run loop runs this scheduler (the Runtime refuses it), so every runnable scheduled after
    // shutdown has begun, including those that frames destroyed by it wake, is abandoned.
    void schedule(Runnable runnable);

    // Timers. add_timer runs on this scheduler's thread; cancel_timer on any thread. False from
    // cancel_timer: the entry was not queued (it fired, and its wake is on its way, or it never
    // was added).
    void add_timer(TimerEntry& entry, Clock::time_point deadline);
    bool cancel_timer(TimerEntry& entry) noexcept;

    // Readiness waits. add_io runs on this scheduler's thread; cancel_io on any thread.
    void add_io(IoWait& wait) { epoll_.add(wait); }
    void cancel_io(IoWait& wait) noexcept { epoll_.cancel(wait); }

    // Spawned tasks. adopt runs on any thread: on the one running this scheduler the task is
    // listed at once; from elsewhere it is handed over with the remote queue and listed when the
    // run loop (or shutdown) next takes that queue; once shut down, the frame is destroyed.
    // forget runs where the frame dies: on this scheduler's thread, or in shutdown.
    void adopt(SpawnedNode& node) noexcept;
    void forget(SpawnedNode& node) noexcept;

    // The driven computations whose home this is (see Driver), listed from the drive that
    // settles the home until the driver is destroyed; any thread.
    void add_homed(Driver& driver) noexcept;
    void remove_homed(Driver& driver) noexcept;

    // Whether a run loop is running this scheduler now, on this thread or on another.
    bool running_here() const noexcept;
    bool running_elsewhere() const noexcept;

    // Runs passes on the calling thread until `root` is done. `root` runs first.
    // Precondition: no run loop is running on this thread.
    void run_until_done(std::coroutine_handle<> root);

    // Drops everything queued and registered, then destroys every unfinished spawned task.
    // Idempotent; the scheduler refuses work afterwards.
    void shutdown() noexcept;

private:
    friend class WakeTarget;  // wake_all queues a batch of local wakes at once

    void pull_remote();
    void poll(bool may_block);
    void drop_everything(std::vector<Runnable>& dropped) noexcept;
    void link(SpawnedNode& node) noexcept;
    void link_remote_spawned() noexcept;  // precondition: remote_mutex_ held
    // Loses every listed computation that has not ended; when the run loop stops.
    void lose_homed() noexcept;

    std::atomic<std::size_t> refs_{1};
    std::atomic<bool> running_{false};  // a run loop is running this scheduler
    const Config config_;
    EpollDriver epoll_;

    // Owned by the running thread. A deque, so that a pass frees its blocks as it runs them: a
    // million wakes queued at once are gone again by the time their waiters have run, instead of
    // staying allocated (twice, with the vector's growth) at the run's peak of memory.
    std::deque<Runnable> ready_;  // the pass being run, then what it queued for the next one
    SpawnedNode spawned_;         // sentinel of the list of unfinished spawned tasks

    std::mutex remote_mutex_;
    std::vector<Runnable> remote_;  // guarded by remote_mutex_
    // Spawned on another thread, not yet listed in spawned_. Guarded by remote_mutex_.
    std::vector<SpawnedNode*> remote_spawned_;
    bool remote_notified_ = false;             // guarded by remote_mutex_: the eventfd was written
    std::atomic<bool> remote_pending_{false};  // remote_ may be non-empty; set under the lock
    bool closed_ = false;                      // guarded by remote_mutex_

    std::mutex homed_mutex_;
    Driver* homed_ = nullptr;  // guarded by homed_mutex_: the first of the listed computations

    std::mutex timer_mutex_;
    TimerHeap timers_;  // guarded by timer_mutex_
    // False only when the heap is empty; written under timer_mutex_, read by the run loop
    // without it (a stale true costs one look under the lock).
    std::atomic<bool> timers_armed_{false};
};

}  // namespace inflight::runtime::detail
