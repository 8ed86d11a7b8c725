#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

// One pending readiness wait on a file descriptor. It lives in the waiting coroutine's frame.
struct IoWait {
    enum class Interest : std::uint8_t { readable, writable };

    int fd = -1;
    Interest interest = Interest::readable;
    bool queued = false;  // registered with the driver; guarded by the driver's lock
    WakeTarget target;
};

// The I/O driver: an epoll instance with an eventfd, so that another thread can wake a runtime
// that is waiting, plus the readiness waits registered on it. One poll step turns readiness into
// wake targets; it never resumes coroutines itself, the run loop does.
class EpollDriver {
public:
    // Throws BuildError when the epoll instance or the eventfd cannot be created.
    EpollDriver();
    ~EpollDriver();
    EpollDriver(const EpollDriver&) = delete;
    EpollDriver& operator=(const EpollDriver&) = delete;

    // Wakes a thread blocked in wait(); safe from any thread.
    void notify() noexcept;

    // Registers a wait. Throws std::system_error when epoll refuses the descriptor, and
    // std::logic_error when the descriptor already has a wait of the same interest.
    void add(IoWait& wait);
    // Withdraws the wait if it is still registered; safe from any thread.
    void cancel(IoWait& wait) noexcept;
    // True while some wait is registered. Only the driving thread adds waits, so on that thread
    // a false answer stays false until it adds one.
    bool has_waits() const noexcept { return any_waits_.load(std::memory_order_relaxed); }

    // Blocks until readiness, a notify() or the timeout (none: no limit; zero: just look), and
    // moves the targets of the waits that became ready to `ready`.
    void wait(std::optional<std::chrono::nanoseconds> timeout, std::vector<WakeTarget>& ready);

    // Withdraws every wait, moving their targets to `dropped`.
    void clear(std::vector<WakeTarget>& dropped) noexcept;

private:
    // The waits of one descriptor, at most one per interest.
    struct FdWaits {
        IoWait* reader = nullptr;
        IoWait* writer = nullptr;
        std::uint32_t registered = 0;  // the event mask epoll has for this descriptor
    };

    void update_locked(int fd, FdWaits& waits);

    int epoll_fd_ = -1;
    int event_fd_ = -1;
    std::mutex mutex_;                      // protects fds_ and every IoWait::queued
    std::unordered_map<int, FdWaits> fds_;  // guarded by mutex_
    std::atomic<bool> any_waits_{false};    // !fds_.empty(), written under mutex_
};

}  // namespace inflight::runtime::detail
