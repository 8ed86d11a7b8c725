#pragma once

#include <mutex>
#include <utility>

#include "inflight/map/poisoned_error.hpp"

namespace inflight::detail {

// A blocking mutex with a poisoned mark: once an operation throws while holding it, every later
// lock attempt throws PoisonedError. Nothing clears the mark.
class PoisonableMutex {
public:
    // Runs `body` under the lock and returns what it returns. An exception leaving `body` marks
    // the mutex poisoned; the handler costs nothing until one is thrown.
    template <class Body>
    auto run(Body&& body) -> decltype(std::forward<Body>(body)()) {
        Guard guard(*this);
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            poisoned_ = true;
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
        explicit Guard(PoisonableMutex& mutex) : mutex_(mutex) {
            mutex_.mutex_.lock();
            if (mutex_.poisoned_) {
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
