#include "inflight/runtime/detail/scheduler.hpp"

#include <sys/prctl.h>

#include <cassert>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "inflight/runtime/detail/clock_math.hpp"

namespace inflight::runtime::detail {
namespace {

thread_local Scheduler* running_scheduler = nullptr;
thread_local Driver* running_driver = nullptr;

// Makes a scheduler the current one for the duration of its run loop.
class CurrentScope {
public:
    explicit CurrentScope(Scheduler* scheduler) noexcept { running_scheduler = scheduler; }
    ~CurrentScope() { running_scheduler = nullptr; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;
};

// Narrows the thread's timer slack while a run loop with timers runs on it, so that the kernel
// ends a wait within a microsecond of the deadline asked for instead of within the default
// 50 us; the thread gets its own slack back afterwards.
class TimerSlackScope {
public:
    explicit TimerSlackScope(bool timers) noexcept
        : previous_(timers ? ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : -1) {
        if (previous_ > precise_ns) ::prctl(PR_SET_TIMERSLACK, precise_ns, 0, 0, 0);
    }
    ~TimerSlackScope() {
        if (previous_ > precise_ns) ::prctl(PR_SET_TIMERSLACK, previous_, 0, 0, 0);
    }
    TimerSlackScope(const TimerSlackScope&) = delete;
    TimerSlackScope& operator=(const TimerSlackScope&) = delete;

private:
    static constexpr long precise_ns = 1000;
    const long previous_;
};

// How many runnables ahead the run loop prefetches what it will resume.
constexpr std::size_t prefetch_distance = 8;

}  // namespace

Driver*& current_driver() noexcept {
    return running_driver;
}

Driver::~Driver() {
    if (home_) home_->remove_homed(*this);
}

void Driver::settle_home(Scheduler& here) noexcept {
    if (!home_) {
        home_ = Ref<Scheduler>::share(&here);
        here.add_homed(*this);
    } else {
        assert(home_.get() == &here && "a computation is driven at home");
    }
}

DriverScope::DriverScope(Driver* driver) noexcept : previous_(running_driver) {
    running_driver = driver;
}

DriverScope::~DriverScope() {
    running_driver = previous_;
}

void Runnable::run() const {
    if (driver) {
        driver->resume_parked(resumable);
    } else {
        // A plain waiter runs outside any driver, even when woken from inside a drive.
        DriverScope outside(nullptr);
        resumable.resume();
    }
}

void WakeTarget::require_runtime() {
    if (!Scheduler::current()) {
        throw std::logic_error(
            "a coroutine suspended outside a runtime: drive it with Runtime::block_on");
    }
}

WakeTarget WakeTarget::capture(Resumable waiter) {
    require_runtime();
    if (Driver* driver = running_driver) {
        driver->settle_home(*Scheduler::current());
        driver->add_ref();
        return WakeTarget(reinterpret_cast<std::uintptr_t>(driver) | driven_bit, waiter);
    }
    Scheduler* scheduler = Scheduler::current();
    scheduler->add_ref();
    return WakeTarget(reinterpret_cast<std::uintptr_t>(scheduler), waiter);
}

Scheduler* WakeTarget::scheduler() const noexcept {
    if (owner_ & driven_bit) return reinterpret_cast<Driver*>(owner_ & ~driven_bit)->home();
    return reinterpret_cast<Scheduler*>(owner_);
}

Runnable WakeTarget::take_runnable() noexcept {
    const std::uintptr_t owner = std::exchange(owner_, 0);
    if (owner & driven_bit) {
        return Runnable{resumable_,
                        Ref<Driver>::adopt(reinterpret_cast<Driver*>(owner & ~driven_bit))};
    }
    // The scheduler taking it is this one, which its caller keeps alive.
    reinterpret_cast<Scheduler*>(owner)->release();
    return Runnable{resumable_, {}};
}

void WakeTarget::wake() {
    // The scheduler stays alive through the call, even if the queue is closed and dropping the
    // runnable releases the last reference on a driver that held it.
    const bool driven = (owner_ & driven_bit) != 0;
    Ref<Scheduler> target =
        driven ? Ref<Scheduler>::share(scheduler()) : Ref<Scheduler>::adopt(scheduler());
    if (!driven) owner_ = 0;
    target->schedule(driven ? take_runnable() : Runnable{resumable_, {}});
}

void WakeTarget::wake_all(WakeTarget* targets, std::size_t count, const WakeTarget* skip) {
    Scheduler* const here = Scheduler::current();
    // The references of the targets queued here, dropped together (also when a push throws).
    // The runtime running this scheduler holds one of its own, so this is never the last.
    struct Queued {
        Scheduler* scheduler;
        std::size_t count = 0;
        ~Queued() {
            if (count == 0) return;
            [[maybe_unused]] const std::size_t before =
                scheduler->refs_.fetch_sub(count, std::memory_order_acq_rel);
            assert(before > count);
        }
    } queued{here};
    for (std::size_t i = 0; i < count; ++i) {
        WakeTarget& target = targets[i];
        if (&target == skip || !target) continue;
        if (here && target.owner_ == reinterpret_cast<std::uintptr_t>(here)) {
            here->ready_.push_back(Runnable{target.resumable_, {}});
            target.owner_ = 0;
            ++queued.count;
        } else {
            target.wake();
        }
    }
}

void WakeTarget::reset() noexcept {
    const std::uintptr_t owner = std::exchange(owner_, 0);
    if (owner & driven_bit) {
        reinterpret_cast<Driver*>(owner & ~driven_bit)->release();
    } else {
        reinterpret_cast<Scheduler*>(owner)->release();
    }
}

bool WakeTarget::is_local_plain() const noexcept {
    return owner_ != 0 && (owner_ & driven_bit) == 0 &&
           reinterpret_cast<Scheduler*>(owner_) == Scheduler::current();
}

Scheduler::Scheduler(Config config) : config_(config) {
    spawned_.prev = spawned_.next = &spawned_;
}

Scheduler::~Scheduler() {
    shutdown();
}

Scheduler* Scheduler::current() noexcept {
    return running_scheduler;
}

Scheduler& Scheduler::current_with(const char* what, bool (Scheduler::*enabled)() const noexcept,
                                   const char* driver, const char* enable_call) {
    Scheduler* scheduler = current();
    if (!scheduler) {
        throw std::logic_error(std::string(what) +
                               " needs a running runtime: drive the task with Runtime::block_on");
    }
    if (!(scheduler->*enabled)()) {
        throw std::logic_error(std::string(what) + " needs the " + driver + " driver: call " +
                               enable_call + " on the runtime's Builder");
    }
    return *scheduler;
}

void Scheduler::schedule(Runnable runnable) {
    if (running_scheduler == this) {
        ready_.push_back(std::move(runnable));
        return;
    }
    bool accepted = false;
    bool notify = false;
    {
        std::lock_guard lock(remote_mutex_);
        if (!closed_) {
            remote_.push_back(std::move(runnable));
            remote_pending_.store(true, std::memory_order_release);
            accepted = true;
            notify = !std::exchange(remote_notified_, true);
        }
    }
    if (!accepted) {
        runnable.abandon();
        return;
    }
    if (notify) epoll_.notify();
}

void Scheduler::add_timer(TimerEntry& entry, Clock::time_point deadline) {
    std::lock_guard lock(timer_mutex_);
    entry.deadline = deadline;
    timers_.push(entry);
    timers_armed_.store(true, std::memory_order_relaxed);
}

bool Scheduler::cancel_timer(TimerEntry& entry) noexcept {
    std::lock_guard lock(timer_mutex_);
    return timers_.remove(entry);
}

void Scheduler::add_homed(Driver& driver) noexcept {
    std::lock_guard lock(homed_mutex_);
    driver.homed_prev_ = nullptr;
    driver.homed_next_ = homed_;
    if (homed_) homed_->homed_prev_ = &driver;
    homed_ = &driver;
}

void Scheduler::remove_homed(Driver& driver) noexcept {
    std::lock_guard lock(homed_mutex_);
    if (driver.homed_prev_) {
        driver.homed_prev_->homed_next_ = driver.homed_next_;
    } else {
        homed_ = driver.homed_next_;
    }
    if (driver.homed_next_) driver.homed_next_->homed_prev_ = driver.homed_prev_;
}

void Scheduler::lose_homed() noexcept {
    std::vector<Ref<Driver>> homed;
    {
        std::lock_guard lock(homed_mutex_);
        for (Driver* driver = homed_; driver; driver = driver->homed_next_) {
            if (driver->try_add_ref()) homed.push_back(Ref<Driver>::adopt(driver));
        }
    }
    // Outside the lock: a lost computation wakes its waiters, and a released reference may
    // destroy a driver, which unlists itself.
    for (const Ref<Driver>& driver : homed) driver->lost();
}

bool Scheduler::running_here() const noexcept {
    return running_scheduler == this;
}

bool Scheduler::running_elsewhere() const noexcept {
    return running_scheduler != this && running_.load(std::memory_order_acquire);
}

void Scheduler::adopt(SpawnedNode& node) noexcept {
    if (running_scheduler == this) {
        link(node);
        return;
    }
    {
        std::lock_guard lock(remote_mutex_);
        if (!closed_) {
            remote_spawned_.push_back(&node);
            remote_pending_.store(true, std::memory_order_release);
            return;
        }
    }
    SpawnState::of(node).frame().destroy();  // never listed: cancels the task for its handle
}

void Scheduler::link(SpawnedNode& node) noexcept {
    node.prev = spawned_.prev;
    node.next = &spawned_;
    spawned_.prev->next = &node;
    spawned_.prev = &node;
}

void Scheduler::forget(SpawnedNode& node) noexcept {
    node.unlink();
}

void Scheduler::link_remote_spawned() noexcept {
    for (SpawnedNode* node : remote_spawned_) link(*node);
    remote_spawned_.clear();
}

void Scheduler::run_until_done(std::coroutine_handle<> root) {
    assert(running_scheduler == nullptr && "run loops do not nest on one thread");
    CurrentScope scope(this);
    running_.store(true, std::memory_order_release);
    struct Stopped {
        Scheduler& scheduler;
        ~Stopped() {
            scheduler.running_.store(false, std::memory_order_release);
            scheduler.lose_homed();
        }
    } stopped{*this};
    TimerSlackScope slack(config_.time);
    // The root goes before whatever was spawned already.
    ready_.push_front(Runnable{root, {}});
    while (!root.done()) {
        pull_remote();
        // A pass: what is queued now runs; what it queues waits for the next pass. Whatever the
        // root's end leaves unrun stays at the front for the next time.
        for (std::size_t pass = ready_.size(); pass > 0 && !root.done(); --pass) {
            // What a runnable resumes lies anywhere on the heap: fetch it a few runnables
            // ahead, so that a long pass (a fetch's waiters all woken) does not wait on each.
            if (pass > prefetch_distance) ready_[prefetch_distance].resumable.prefetch();
            const Runnable runnable = std::move(ready_.front());
            ready_.pop_front();
            runnable.run();
        }
        if (root.done()) break;
        poll(ready_.empty());
    }
}

void Scheduler::pull_remote() {
    // Most passes find nothing from other threads: one load instead of the lock.
    if (!remote_pending_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(remote_mutex_);
    remote_pending_.store(false, std::memory_order_relaxed);
    remote_notified_ = false;
    link_remote_spawned();
    if (remote_.empty()) return;
    ready_.insert(ready_.end(), std::make_move_iterator(remote_.begin()),
                  std::make_move_iterator(remote_.end()));
    remote_.clear();
}

void Scheduler::poll(bool may_block) {
    std::optional<std::chrono::nanoseconds> timeout = std::chrono::nanoseconds::zero();
    if (may_block) {
        {
            std::lock_guard lock(remote_mutex_);
            may_block = remote_.empty();
        }
        std::lock_guard lock(timer_mutex_);
        if (!may_block) {
            timeout = std::chrono::nanoseconds::zero();
        } else if (timers_.empty()) {
            timeout.reset();
        } else {
            timeout = time_until(timers_.earliest(), Clock::now());
        }
    }
    // A look without waiting needs no system call when no readiness wait is registered: wakes
    // from other threads are in the remote queue, which each pass reads anyway (a notification
    // left in the eventfd only ends a later blocking wait early).
    if (timeout != std::chrono::nanoseconds::zero() || epoll_.has_waits()) {
        std::vector<WakeTarget> woken;
        epoll_.wait(timeout, woken);
        for (WakeTarget& target : woken) ready_.push_back(target.take_runnable());
    }

    // Only this thread arms timers, so a false here stays false until it arms one.
    if (!timers_armed_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(timer_mutex_);
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.earliest() <= now) {
        ready_.push_back(timers_.pop().target.take_runnable());
    }
    timers_armed_.store(!timers_.empty(), std::memory_order_relaxed);
}

void Scheduler::drop_everything(std::vector<Runnable>& dropped) noexcept {
    for (Runnable& r : ready_) dropped.push_back(std::move(r));
    ready_.clear();
    {
        std::lock_guard lock(remote_mutex_);
        for (Runnable& r : remote_) dropped.push_back(std::move(r));
        remote_.clear();
        link_remote_spawned();  // destroyed below with the others
    }
    {
        std::lock_guard lock(timer_mutex_);
        while (!timers_.empty()) dropped.push_back(timers_.pop().target.take_runnable());
    }
    std::vector<WakeTarget> io;
    epoll_.clear(io);
    for (WakeTarget& target : io) dropped.push_back(target.take_runnable());
}

void Scheduler::shutdown() noexcept {
    {
        std::lock_guard lock(remote_mutex_);
        closed_ = true;
    }
    // Destroying a frame can drop further wakes (its children's, or a computation it held the
    // last handle of), so repeat until nothing is left.
    for (;;) {
        std::vector<Runnable> dropped;
        drop_everything(dropped);
        const bool tasks_left = spawned_.next != &spawned_;
        if (dropped.empty() && !tasks_left) break;
        for (const Runnable& r : dropped) r.abandon();
        dropped.clear();
        while (spawned_.next != &spawned_) {
            SpawnedNode* node = spawned_.next;
            forget(*node);
            SpawnState::of(*node).frame().destroy();
        }
    }
}

}  // namespace inflight::runtime::detail
