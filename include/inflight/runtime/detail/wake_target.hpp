#pragma once

#include <coroutine>
#include <memory>

namespace inflight::runtime::detail {

class Scheduler;

// Owner of a computation that is resumed only through it, so that a wake arriving after the
// computation was destroyed (possibly on another thread) is dropped instead of resuming freed
// memory. The shared computation of the combinators layer is the one driver.
class Driver {
public:
    // Resumes `parked`, a suspended frame of this driver's computation, if the computation still
    // exists. Called by the run loop of the scheduler that held the wake, on its thread.
    virtual void resume_parked(std::coroutine_handle<> parked) = 0;
    // The scheduler that held a wake for this computation shut down: it can never be resumed.
    virtual void lost() noexcept = 0;
    // A new owning handle on this driver, for a wake that may outlive the current drive.
    virtual std::shared_ptr<Driver> share() = 0;

protected:
    ~Driver() = default;
};

// The driver whose computation is running on this thread right now, if any. Suspension points
// read it to route their wakes through the driver.
Driver*& current_driver() noexcept;
std::shared_ptr<Driver> current_driver_shared();

// Sets the current driver for one scope and restores the previous one (drives can nest). The
// caller keeps the driver alive for the scope; only a wake captured in it takes a share.
class DriverScope {
public:
    explicit DriverScope(Driver* driver) noexcept;
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    Driver* previous_;
};

// One unit of work in a run queue: resume a frame, directly or through its driver.
struct Runnable {
    std::coroutine_handle<> handle;
    std::shared_ptr<Driver> driver;  // null: a plain task frame, resumed directly

    void run() const;
    // Dropped without running (its scheduler shut down): tells the driver.
    void abandon() const noexcept {
        if (driver) driver->lost();
    }
};

// Everything needed to resume one suspended coroutine later, from any thread: the scheduler whose
// thread resumes it, and the frame (with its driver). Captured when the coroutine suspends.
//
// A plain task frame is destroyed only by its own scheduler, and only after that scheduler has
// closed its queues, so a wake that races with that destruction is dropped by the closed queue.
struct WakeTarget {
    std::shared_ptr<Scheduler> scheduler;
    Runnable runnable;

    // The target for `h` suspending now on this thread. Throws std::logic_error when no runtime
    // is running on this thread.
    static WakeTarget capture(std::coroutine_handle<> h);
    // Throws what capture throws, for a waiter that captures its target later on this thread.
    static void require_runtime();

    explicit operator bool() const noexcept { return static_cast<bool>(scheduler); }
    // Queues the resumption on the target's scheduler (from any thread) and empties the target.
    void wake();
    // True when the target is a plain frame whose scheduler is running on this thread, so that
    // it may be resumed directly instead of through the queue.
    bool is_local_plain() const noexcept;
};

}  // namespace inflight::runtime::detail
