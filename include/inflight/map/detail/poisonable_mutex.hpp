#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "inflight/map/poisoned_error.hpp"

namespace inflight::detail {

// A blocking mutex with a poisoned mark: once an operation throws while holding it, every later
// lock attempt throws PoisonedError. Nothing clears the mark. Several mutexes may share a second
// mark (the shards of one table): poisoning any of them sets it, and it refuses them all.
class PoisonableMutex {
public:
    // Runs `body` under the lock and returns what it returns. An exception leaving `body` marks
    // the mutex poisoned; the handler costs nothing until one is thrown.
    template <class Body>
    auto run(Body&& body) -> decltype(std::forward<Body>(body)()) {
        Guard guard(*this, nullptr);
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // The same, refused also when `shared` is set, and setting it when `body` throws.
    template <class Body>
    auto run(Body&& body, std::atomic<bool>& shared) -> decltype(std::forward<Body>(body)()) {
        Guard guard(*this, &shared);
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            poisoned_ = true;
            shared.store(true, std::memory_order_release);
            throw;
        }
    }

    // Runs `body`, which must not throw, under the lock, poisoned or not.
    template <class Body>
    void run_even_if_poisoned(Body&& body) noexcept {
        std::lock_guard lock(mutex_);
        std::forward<Body>(body)();
    }

private:
    // Holds the lock for one scope, refusing a poisoned mutex.
    class Guard {
    public:
        Guard(PoisonableMutex& mutex, const std::atomic<bool>* shared) : mutex_(mutex) {
            mutex_.mutex_.lock();
            if (mutex_.poisoned_ || (shared && shared->load(std::memory_order_acquire))) {
                mutex_.mutex_.unlock();
                throw PoisonedError();
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { mutex_.mutex_.unlock(); }

    private:
        PoisonableMutex& mutex_;
    };

    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace inflight::detail
