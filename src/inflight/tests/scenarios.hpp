#pragma once

namespace inflight::tests {

// The eight scenarios, in the order they are declared. Each entry runs its body on a fresh
// runtime (run_scenario) and passes by returning; a failed check throws its message.

/// One call runs the factory once, delivers its bytes and leaves the map empty.
void single_caller_runs_factory_once();
/// Ten concurrent callers of one URL share one fetch and all receive its bytes.
void ten_concurrent_callers_share_one_fetch();
/// Ten concurrent callers over four URLs cause four fetches: coalescing is per URL.
void overlapping_urls_dedup_independently();
/// A failed fetch is delivered, removed, and the next call runs its own factory and succeeds.
void error_does_not_latch();
/// Three calls for one URL, one after another, run the factory three times.
void sequential_calls_each_run_factory();
/// Two hundred concurrent callers over ten URLs cause ten fetches.
void many_callers_at_high_concurrency();
/// 119 tasks released together, each requesting the same 50 URLs, cause exactly 50 fetches.
void drain_speedup_proxy_measurement();
/// Five calls for one URL with no overlap run the factory five times.
void dedup_without_overlap_window_runs_each_factory();

}  // namespace inflight::tests
