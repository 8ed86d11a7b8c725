#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace inflight::proxy {

/// How many clients still wait for the answer of one upstream exchange. The pool drops an
/// exchange that nobody wants before it is sent, and is told at once when the last client
/// leaves through the hook it watches with. Safe from any thread.
class Interest {
public:
    /// A client starts waiting.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }

    /// A client stops waiting; the last one to leave calls the watcher's hook, outside the lock.
    void remove() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (count_ > 0 && --count_ == 0) hook = on_abandoned_;
        }
        if (hook) hook();
    }

    bool wanted() const {
        std::lock_guard lock(mutex_);
        return count_ > 0;
    }

    /// `hook` runs whenever the count falls to zero, until `unwatch(owner)`. A later watcher
    /// replaces an earlier one, whose `unwatch` then leaves the later hook alone.
    void watch(const void* owner, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        owner_ = owner;
        on_abandoned_ = std::move(hook);
    }
    void unwatch(const void* owner) {
        std::lock_guard lock(mutex_);
        if (owner_ != owner) return;
        owner_ = nullptr;
        on_abandoned_ = nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    const void* owner_ = nullptr;
    std::function<void()> on_abandoned_;
};

}  // namespace inflight::proxy
