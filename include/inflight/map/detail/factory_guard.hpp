#pragma once

#include <utility>

#include "inflight/map/poisoned_error.hpp"

namespace inflight::detail {

// Which map, if any, is invoking a factory on this thread: a factory that calls back into that
// map is refused instead of deadlocking on its lock. A map is named by any address unique to it.
inline thread_local const void* map_invoking_factory = nullptr;

// Throws ReentrantCallError when `map` is invoking a factory on this thread.
inline void refuse_reentrant_call(const void* map) {
    if (map_invoking_factory == map) throw ReentrantCallError();
}

// Marks this thread as invoking one of `map`'s factories for one scope.
class InvokingFactory {
public:
    explicit InvokingFactory(const void* map) noexcept
        : previous_(std::exchange(map_invoking_factory, map)) {}
    InvokingFactory(const InvokingFactory&) = delete;
    InvokingFactory& operator=(const InvokingFactory&) = delete;
    ~InvokingFactory() { map_invoking_factory = previous_; }

private:
    const void* previous_;
};

}  // namespace inflight::detail
