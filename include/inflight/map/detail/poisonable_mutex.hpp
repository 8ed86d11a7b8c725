#pragma once

#include <exception>
#include <mutex>

#include "inflight/map/poisoned_error.hpp"

namespace inflight::detail {

// A blocking mutex with a poisoned mark: once an operation throws while holding it, every later
// lock attempt throws PoisonedError. Nothing clears the mark.
class PoisonableMutex {
public:
    // Holds the lock for one scope; marks the mutex poisoned if the scope is left by an exception.
    class Guard {
    public:
        explicit Guard(PoisonableMutex& mutex) : mutex_(mutex) {
            mutex_.mutex_.lock();
            if (mutex_.poisoned_) {
                mutex_.mutex_.unlock();
                throw PoisonedError();
            }
            exceptions_at_entry_ = std::uncaught_exceptions();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_at_entry_) mutex_.poisoned_ = true;
            mutex_.mutex_.unlock();
        }

    private:
        PoisonableMutex& mutex_;
        int exceptions_at_entry_ = 0;
    };

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace inflight::detail
