#pragma once

#include <coroutine>

#include "inflight/runtime/detail/epoll_driver.hpp"
#include "inflight/runtime/detail/scheduler.hpp"

namespace inflight::runtime {

/// The awaitable that `readable` and `writable` return.
///
/// `co_await` suspends the coroutine until the file descriptor is ready (or reports an error or a
/// hang-up, which a read or write then reveals). It throws std::logic_error when there is no
/// running runtime, when the runtime was built without the I/O driver, or when the descriptor
/// already has a wait in the same direction; std::system_error when epoll refuses the descriptor
/// (a regular file, say). The caller keeps the descriptor open while it waits. Destroying a
/// suspended wait withdraws it.
class [[nodiscard]] Readiness {
public:
    Readiness(int fd, detail::IoWait::Interest interest) noexcept {
        wait_.fd = fd;
        wait_.interest = interest;
    }
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;
    ~Readiness() {
        if (scheduler_) scheduler_->cancel_io(wait_);
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(detail::Resumable awaiter);
    void await_resume() const noexcept {}

private:
    detail::Ref<detail::Scheduler> scheduler_;  // set while the wait may be registered
    detail::IoWait wait_;
};

/// Waits until `fd` can be read without blocking.
inline Readiness readable(int fd) noexcept {
    return {fd, detail::IoWait::Interest::readable};
}
/// Waits until `fd` can be written without blocking.
inline Readiness writable(int fd) noexcept {
    return {fd, detail::IoWait::Interest::writable};
}

}  // namespace inflight::runtime
