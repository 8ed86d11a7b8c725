// What the runtime itself costs: a spawned task's whole life, and one trip through the run queue.
#include <benchmark/benchmark.h>

#include <coroutine>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"

namespace {

using namespace inflight::runtime;

Task<void> empty() {
    co_return;
}

Task<void> spawn_and_join(benchmark::State& state) {
    for (auto _ : state) {
        auto handle = spawn(empty());
        co_await std::move(handle);
    }
}

// Spawn an empty task and await its join handle: queueing, a pass, the frame and the join state.
void BM_SpawnJoinEmptyTask(benchmark::State& state) {
    auto rt = Builder::new_current_thread().build();
    rt.block_on(spawn_and_join(state));
}
BENCHMARK(BM_SpawnJoinEmptyTask);

// Suspends and has itself woken through the run queue, as a timer or another task would.
struct Requeue {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) { detail::WakeTarget::capture(self).wake(); }
    void await_resume() const noexcept {}
};

Task<void> requeue(benchmark::State& state) {
    for (auto _ : state) co_await Requeue{};
}

// One suspension and its resumption through the queue (one pass of the run loop).
void BM_SuspendResumeThroughQueue(benchmark::State& state) {
    auto rt = Builder::new_current_thread().build();
    rt.block_on(requeue(state));
}
BENCHMARK(BM_SuspendResumeThroughQueue);

}  // namespace

BENCHMARK_MAIN();
