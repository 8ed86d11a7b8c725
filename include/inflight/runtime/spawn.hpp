#pragma once

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "inflight/runtime/detail/scheduler.hpp"
#include "inflight/runtime/detail/spawn_state.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::runtime {

namespace detail {

std::uint64_t next_task_id() noexcept;

// The task's own frame is what the scheduler runs and the handle holds: no frame around it and
// no separate join state (see SpawnState).
template <class T>
JoinHandle<T> spawn_on(Scheduler& scheduler, Task<T> task) {
    assert(task && "spawning an empty task");
    const auto frame = task.release();
    SpawnState& state = SpawnState::of(frame.address());
    state.start(next_task_id());
    scheduler.adopt(state.node());
    scheduler.schedule(Runnable{frame, {}});
    return JoinHandle<T>(frame.address());
}

}  // namespace detail

/// Queues `task` on the runtime running on this thread and returns its join handle.
///
/// Spawning only queues: queued tasks start in spawn order, and none runs before the spawner
/// suspends. The runtime owns the task's frame from here on; an exception that ends the task is
/// kept for the join handle and never spreads to other tasks. Throws std::logic_error outside a
/// running runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    detail::Scheduler* scheduler = detail::Scheduler::current();
    if (!scheduler) {
        throw std::logic_error(
            "spawn needs a running runtime: call it from a task driven by Runtime::block_on, or "
            "use Runtime::spawn");
    }
    return detail::spawn_on(*scheduler, std::move(task));
}

}  // namespace inflight::runtime
