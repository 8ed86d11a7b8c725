#include "inflight/runtime/detail/scheduler.hpp"

#include <cassert>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

}  // namespace

Driver*& current_driver() noexcept {
    return running_driver;
}

Driver::~Driver() = default;

void Driver::settle_home(Scheduler& here) noexcept {
    if (!home_) {
        home_ = Ref<Scheduler>::share(&here);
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
}

bool Scheduler::cancel_timer(TimerEntry& entry) noexcept {
    std::lock_guard lock(timer_mutex_);
    return timers_.remove(entry);
}

void Scheduler::adopt(SpawnedNode& node) noexcept {
    node.prev = spawned_.prev;
    node.next = &spawned_;
    spawned_.prev->next = &node;
    spawned_.prev = &node;
}

void Scheduler::forget(SpawnedNode& node) noexcept {
    if (!node.next) return;
    node.prev->next = node.next;
    node.next->prev = node.prev;
    node.prev = node.next = nullptr;
}

void Scheduler::run_until_done(std::coroutine_handle<> root) {
    assert(running_scheduler == nullptr && "run loops do not nest on one thread");
    CurrentScope scope(this);
    // The root goes before whatever was spawned already.
    ready_.insert(ready_.begin(), Runnable{root, {}});
    while (!root.done()) {
        pull_remote();
        if (!ready_.empty()) {
            pass_.swap(ready_);
            std::size_t next = 0;
            while (next < pass_.size()) {
                const Runnable runnable = std::move(pass_[next++]);
                runnable.run();
                if (root.done()) break;
            }
            // Whatever the root's end left unrun goes first next time.
            ready_.insert(
                ready_.begin(),
                std::make_move_iterator(pass_.begin() + static_cast<std::ptrdiff_t>(next)),
                std::make_move_iterator(pass_.end()));
            pass_.clear();
            if (root.done()) break;
        }
        poll(ready_.empty());
    }
}

void Scheduler::pull_remote() {
    std::lock_guard lock(remote_mutex_);
    remote_notified_ = false;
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
            timeout = std::max(timers_.earliest() - Clock::now(), Clock::duration::zero());
        }
    }
    std::vector<WakeTarget> woken;
    epoll_.wait(timeout, woken);
    for (WakeTarget& target : woken) ready_.push_back(target.take_runnable());

    std::lock_guard lock(timer_mutex_);
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.earliest() <= now) {
        ready_.push_back(timers_.pop().target.take_runnable());
    }
}

void Scheduler::drop_everything(std::vector<Runnable>& dropped) noexcept {
    for (auto* queue : {&ready_, &pass_}) {
        for (Runnable& r : *queue) dropped.push_back(std::move(r));
        queue->clear();
    }
    {
        std::lock_guard lock(remote_mutex_);
        for (Runnable& r : remote_) dropped.push_back(std::move(r));
        remote_.clear();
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
            node->frame.destroy();
        }
    }
}

}  // namespace inflight::runtime::detail
