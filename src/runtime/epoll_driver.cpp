/*
 * Waits for file descriptors to become readable or writable through one epoll instance, with an
 * eventfd to interrupt a blocking wait. A wait is good for one event: add files it under its
 * descriptor, then either wait moves its target out for the caller to resume, or cancel withdraws
 * it. The mutex guards the descriptor table, and add, cancel and wait use update_locked to bring
 * epoll's registration in line with it. any_waits_ mirrors whether the table has entries.
 */
#include "inflight/runtime/detail/epoll_driver.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

#include "inflight/runtime/build_error.hpp"
#include "inflight/runtime/detail/clock_math.hpp"

namespace inflight::runtime::detail {
namespace {

// The eventfd's registration carries this tag instead of a descriptor number.
constexpr std::uint64_t event_fd_tag = ~std::uint64_t{0};

// EPOLLRDHUP lets a reader notice that the peer has stopped sending. Errors and hang-ups are
// absent because epoll reports them unasked. Zero means nothing is left to watch.
std::uint32_t mask_of(const IoWait* reader, const IoWait* writer) {
    std::uint32_t mask = 0;
    if (reader) mask |= EPOLLIN | EPOLLRDHUP;
    if (writer) mask |= EPOLLOUT;
    return mask;
}

}  // namespace

EpollDriver::EpollDriver() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw BuildError(errno, "could not create the epoll instance");
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) {
        // Saved first, since close may overwrite errno. The destructor does not run when a
        // constructor throws, so the descriptors opened so far are closed by hand.
        const int error = errno;
        ::close(epoll_fd_);
        throw BuildError(error, "could not create the eventfd that wakes the runtime");
    }
    // Level-triggered, so the eventfd stays ready until it is read: a notification sent before a
    // wait begins still ends that wait.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = event_fd_tag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &event) < 0) {
        const int error = errno;
        ::close(event_fd_);
        ::close(epoll_fd_);
        throw BuildError(error, "could not register the eventfd with epoll");
    }
}

EpollDriver::~EpollDriver() {
    ::close(event_fd_);
    ::close(epoll_fd_);
}

void EpollDriver::notify() noexcept {
    const std::uint64_t one = 1;
    // A full counter already means "wake up", so a failed write loses nothing.
    [[maybe_unused]] const auto written = ::write(event_fd_, &one, sizeof one);
}

void EpollDriver::add(IoWait& wait) {
    std::lock_guard lock(mutex_);
    FdWaits& waits = fds_[wait.fd];
    // A reference to the table's pointer, so assigning through slot changes the entry itself.
    IoWait*& slot = wait.interest == IoWait::Interest::readable ? waits.reader : waits.writer;
    // An occupied slot means the entry existed before this call, so throwing here leaves no empty
    // one behind.
    if (slot != nullptr) {
        throw std::logic_error("a file descriptor can have only one pending wait per direction");
    }
    slot = &wait;
    wait.queued = true;
    any_waits_.store(true, std::memory_order_relaxed);
    try {
        update_locked(wait.fd, waits);
    } catch (...) {
        // Undoes the filing so that the table keeps no pointer to a wait whose caller saw a
        // failure. A wait in the other direction stays, and so does its recorded registration,
        // which changes only on success.
        slot = nullptr;
        wait.queued = false;
        if (!waits.reader && !waits.writer) fds_.erase(wait.fd);
        any_waits_.store(!fds_.empty(), std::memory_order_relaxed);
        throw;
    }
}

void EpollDriver::cancel(IoWait& wait) noexcept {
    std::lock_guard lock(mutex_);
    // A wait that has fired or been cleared is no longer queued, which makes a late cancel
    // harmless.
    if (!wait.queued) return;
    wait.queued = false;
    auto found = fds_.find(wait.fd);
    if (found == fds_.end()) return;
    FdWaits& waits = found->second;
    if (waits.reader == &wait) waits.reader = nullptr;
    if (waits.writer == &wait) waits.writer = nullptr;
    try {
        update_locked(wait.fd, waits);
    } catch (...) {
        // The descriptor may already be closed; epoll has then forgotten it by itself.
    }
    if (!waits.reader && !waits.writer) fds_.erase(found);
    any_waits_.store(!fds_.empty(), std::memory_order_relaxed);
}

// The caller must hold mutex_. Adding a writer beside a registered reader modifies the
// registration, and removing both deletes it. When nothing is registered or wanted the first check
// returns, so a deletion is only issued for a recorded registration.
void EpollDriver::update_locked(int fd, FdWaits& waits) {
    const std::uint32_t mask = mask_of(waits.reader, waits.writer);
    if (mask == waits.registered) return;
    epoll_event event{};
    event.events = mask;
    // Widened through 32 unsigned bits so that no descriptor can equal the eventfd's tag: even -1
    // would become 4294967295, not all 64 bits set.
    event.data.u64 = static_cast<std::uint32_t>(fd);
    int op = EPOLL_CTL_MOD;
    if (waits.registered == 0) op = EPOLL_CTL_ADD;
    if (mask == 0) op = EPOLL_CTL_DEL;
    if (::epoll_ctl(epoll_fd_, op, fd, &event) < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "epoll_ctl on file descriptor " + std::to_string(fd));
    }
    waits.registered = mask;
}

namespace {

// Kernels before 5.11 (and tools that emulate system calls, such as valgrind 3.19) lack
// epoll_pwait2; there the time-out is rounded up to whole milliseconds, so a timer fires late
// rather than early. Learned once per process.
std::atomic<bool> nanosecond_waits{true};

int wait_for_events(int epoll_fd, epoll_event* events, int capacity,
                    std::optional<std::chrono::nanoseconds> timeout, const timespec* limit) {
    if (nanosecond_waits.load(std::memory_order_relaxed)) {
        const int count = ::epoll_pwait2(epoll_fd, events, capacity, limit, nullptr);
        // Only ENOSYS falls through to epoll_wait, within the same call; other failures go back
        // with errno intact.
        if (count >= 0 || errno != ENOSYS) return count;
        nanosecond_waits.store(false, std::memory_order_relaxed);
    }
    return ::epoll_wait(epoll_fd, events, capacity, epoll_milliseconds(timeout));
}

}  // namespace

void EpollDriver::wait(std::optional<std::chrono::nanoseconds> timeout,
                       std::vector<WakeTarget>& ready) {
    // The time-out keeps its nanoseconds (epoll_pwait2), so a timer fires at its deadline
    // instead of at the next whole millisecond.
    const timespec limit = timeout ? epoll_limit(*timeout) : timespec{};
    // Events beyond 64 are not lost: being level-triggered, they are reported by a later call.
    std::array<epoll_event, 64> events;
    const int count = wait_for_events(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                      timeout, timeout ? &limit : nullptr);
    if (count < 0) {
        // A signal ended the wait; the caller gets no targets and may simply poll again.
        if (errno == EINTR) return;
        throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    // Locked only after the blocking call, so other threads can add or cancel during it. An event
    // whose waits were cancelled meanwhile finds no entry below and is skipped.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.u64 == event_fd_tag) {
            // Reading resets the counter; otherwise each later wait would return at once.
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto read = ::read(event_fd_, &drained, sizeof drained);
            continue;
        }
        const int fd = static_cast<int>(event.data.u64);
        auto found = fds_.find(fd);
        if (found == fds_.end()) continue;
        FdWaits& waits = found->second;
        // These end waits in both directions: EPOLLHUP alone wakes reader and writer alike.
        const std::uint32_t trouble = EPOLLERR | EPOLLHUP;
        if (waits.reader && (event.events & (EPOLLIN | EPOLLRDHUP | trouble))) {
            waits.reader->queued = false;
            ready.push_back(std::move(waits.reader->target));
            waits.reader = nullptr;
        }
        if (waits.writer && (event.events & (EPOLLOUT | trouble))) {
            waits.writer->queued = false;
            ready.push_back(std::move(waits.writer->target));
            waits.writer = nullptr;
        }
        try {
            // Drops the finished direction from the registration, since a condition that still
            // holds would be reported again.
            update_locked(fd, waits);
        } catch (...) {
            waits.registered = 0;  // the descriptor is gone; so is epoll's interest in it
        }
        if (!waits.reader && !waits.writer) fds_.erase(found);
    }
    any_waits_.store(!fds_.empty(), std::memory_order_relaxed);
}

// Targets are handed to the caller instead of being released here, so whatever their release sets
// off happens outside the lock.
void EpollDriver::clear(std::vector<WakeTarget>& dropped) noexcept {
    std::lock_guard lock(mutex_);
    for (auto& [fd, waits] : fds_) {
        for (IoWait* wait : {waits.reader, waits.writer}) {
            if (!wait) continue;
            wait->queued = false;
            dropped.push_back(std::move(wait->target));
        }
        if (waits.registered != 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
    fds_.clear();
    any_waits_.store(false, std::memory_order_relaxed);
}

}  // namespace inflight::runtime::detail
