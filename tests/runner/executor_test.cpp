/*
 * Checks how run_one judges a single test and how execute runs a table of them under a thread
 * limit. A test body is a plain function without arguments, so what it observes travels through
 * atomics and mutex-guarded variables at namespace scope. Tests that use the gauge reset it, call
 * execute, and then compare the gauge, the outcomes or the recorded events with the table. The
 * meeting and fresh-thread bodies judge for themselves instead: they throw when their condition is
 * not met, which becomes a failed verdict.
 */
#include "inflight/runner/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace inflight::runner {
namespace {

void returns() {
}
// The message has two lines, to show that it reaches the outcome whole.
void throws_standard() {
    throw std::runtime_error("boom\nsecond line");
}
// An int has no what(), so the outcome needs a fixed message of its own.
void throws_number() {
    throw 7;
}

// One row for run_one: the function, whether a throw is expected of it, and the verdict and
// message that must follow. With should_abort set the judgement turns round: a throw passes with
// an empty message and a plain return fails.
struct RunOneCase {
    void (*function)();
    bool should_abort;
    Verdict verdict;
    std::string message;
};

TEST(Executor, a_test_is_judged_by_whether_it_returns_or_throws) {
    const std::vector<RunOneCase> cases{
        {returns, false, Verdict::passed, ""},
        {throws_standard, false, Verdict::failed, "boom\nsecond line"},
        {throws_number, false, Verdict::failed, "test threw a non-standard exception"},
        {throws_standard, true, Verdict::passed, ""},
        {throws_number, true, Verdict::passed, ""},
        {returns, true, Verdict::failed, "test returned, but it was expected to throw"},
        {nullptr, false, Verdict::failed, "test has no function to run"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RunOneCase& c = cases[i];
        // The outcome points back to this descriptor, so the two must live in the same pass of the
        // loop.
        const TestDescriptor test{"t", false, c.should_abort, TestKind::test, {}, c.function};
        const TestOutcome outcome = run_one(test);
        EXPECT_EQ(outcome.test, &test) << "case " << i;
        EXPECT_EQ(outcome.verdict, c.verdict) << "case " << i;
        EXPECT_EQ(outcome.message, c.message) << "case " << i;
    }
}

// Records every event with the thread it arrived on.
class RecordingReporter final : public Reporter {
public:
    // Recorded although execute is expected to send only test_finished: a stray start or finish
    // would then show up in the compared list.
    void run_started(const RunPlan&) override {
        events.push_back("start");
        note_thread();
    }
    void test_finished(const TestOutcome& outcome) override {
        events.emplace_back(outcome.test->name);
        note_thread();
    }
    void run_finished(const RunSummary&) override {
        events.push_back("finish");
        note_thread();
    }

    std::vector<std::string> events;
    // Filled without a lock, which relies on the reporter being called on one thread, the one that
    // called execute.
    std::vector<std::thread::id> threads;

private:
    void note_thread() { threads.push_back(std::this_thread::get_id()); }
};

// Gauges how many tests run at once.
std::atomic<int> running_now{0};
// The highest value that running_now has reached since the last reset.
std::atomic<int> running_peak{0};
std::mutex callers_mutex;
std::vector<std::thread::id> callers;  // guarded by callers_mutex

void occupies_a_slot() {
    const int now = ++running_now;
    int peak = running_peak.load();
    // Raises the peak without a lock. A failed exchange reloads peak, so the test is made again
    // with the newer value: with now at 2 and peak read as 1, a thread that stores 3 first makes
    // the exchange fail, peak becomes 3, and the loop ends with 3 kept.
    while (now > peak && !running_peak.compare_exchange_weak(peak, now)) {
    }
    {
        const std::lock_guard lock(callers_mutex);
        callers.push_back(std::this_thread::get_id());
    }
    // Long enough for others to start beside it if the runner allows; no verdict depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running_now;
}

// Every entry shares one body, so the gauge counts them all alike. gauge::d alone has its second
// field set, matching its ignore disposition below.
constexpr std::array gauged{
    TestDescriptor{"gauge::a", false, false, TestKind::test, {}, occupies_a_slot},
    TestDescriptor{"gauge::b", false, false, TestKind::test, {}, occupies_a_slot},
    TestDescriptor{"gauge::c", false, false, TestKind::test, {}, occupies_a_slot},
    TestDescriptor{"gauge::d", true, false, TestKind::test, {}, occupies_a_slot},
    TestDescriptor{"gauge::e", false, false, TestKind::test, {}, occupies_a_slot},
    TestDescriptor{"gauge::f", false, false, TestKind::test, {}, occupies_a_slot},
    TestDescriptor{"gauge::g", false, false, TestKind::test, {}, occupies_a_slot},
};

// Matched to gauged by position: c is filtered out and d is ignored, which leaves five tests to
// run and six outcomes. The length follows gauged, but a row added there without one here would
// still compile, with a value-initialized disposition.
constexpr std::array<Disposition, gauged.size()> gauged_dispositions{
    Disposition::run, Disposition::run, Disposition::filtered_out, Disposition::ignore,
    Disposition::run, Disposition::run, Disposition::run,
};

// To be called before execute, while no gauged test is running; otherwise a later decrement would
// take running_now below zero.
void reset_gauge() {
    running_now = 0;
    running_peak = 0;
    const std::lock_guard lock(callers_mutex);
    callers.clear();
}

TEST(Executor, never_more_tests_run_at_once_than_the_thread_limit_allows) {
    for (const unsigned limit : {1U, 2U, 3U}) {
        reset_gauge();
        RecordingReporter reporter;
        const auto outcomes = execute(gauged, gauged_dispositions, limit, reporter);
        EXPECT_EQ(outcomes.size(), 6U) << "the filtered-out entry has no outcome";
        EXPECT_GE(running_peak.load(), 1);
        // Only the upper bound is strict. Whether the limit is actually reached depends on
        // scheduling, so it is not demanded.
        EXPECT_LE(running_peak.load(), static_cast<int>(limit));
    }
}

TEST(Executor, with_one_thread_tests_run_and_report_in_table_order_on_threads_of_their_own) {
    reset_gauge();
    RecordingReporter reporter;
    const auto outcomes = execute(gauged, gauged_dispositions, 1, reporter);

    // The order is certain with one thread. The ignored gauge::d is reported in its table place
    // although its function is not called.
    EXPECT_EQ(reporter.events, (std::vector<std::string>{"gauge::a", "gauge::b", "gauge::d",
                                                         "gauge::e", "gauge::f", "gauge::g"}));
    const std::lock_guard lock(callers_mutex);
    // Six outcomes less the ignored one, which never reached occupies_a_slot.
    ASSERT_EQ(callers.size(), 5U);
    for (const std::thread::id caller : callers) EXPECT_NE(caller, std::this_thread::get_id());
}

TEST(Executor, outcomes_come_back_in_table_order_and_events_arrive_on_the_calling_thread) {
    reset_gauge();
    RecordingReporter reporter;
    const auto outcomes = execute(gauged, gauged_dispositions, 4, reporter);

    std::vector<std::string_view> names;
    for (const TestOutcome& outcome : outcomes) names.push_back(outcome.test->name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"gauge::a", "gauge::b", "gauge::d", "gauge::e",
                                                    "gauge::f", "gauge::g"}));
    // Index 2 is gauge::d, because the filtered-out gauge::c takes no place among the outcomes.
    EXPECT_EQ(outcomes[2].verdict, Verdict::ignored);
    EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(),
                            [](const TestOutcome& o) { return o.verdict == Verdict::passed; }),
              5);

    // With four threads the tests may finish in any order, so the events are sorted before they
    // are compared. The outcomes above are compared unsorted, since their order is promised.
    std::vector<std::string> reported = reporter.events;
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"gauge::a", "gauge::b", "gauge::d", "gauge::e",
                                                  "gauge::f", "gauge::g"}));
    for (const std::thread::id thread : reporter.threads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

// Two tests that each wait for the other to start: they can only both pass side by side.
std::mutex meeting_mutex;
// Signalled after each arrival, so that a test already waiting looks at the count again.
std::condition_variable meeting_changed;
int arrived = 0;  // guarded by meeting_mutex

void meets_its_partner() {
    std::unique_lock lock(meeting_mutex);
    ++arrived;
    meeting_changed.notify_all();
    // Waiting releases the mutex, which lets the partner in. The first test finds arrived at 1 and
    // sleeps; the second makes it 2, wakes the first and passes its own check at once. The 30
    // seconds turn a runner that never starts the partner into a failure instead of a hang.
    if (!meeting_changed.wait_for(lock, std::chrono::seconds(30), [] { return arrived >= 2; })) {
        throw std::runtime_error("the partner test never started beside this one");
    }
}

TEST(Executor, tests_that_wait_for_each_other_both_pass_when_two_threads_are_allowed) {
    constexpr std::array pair{
        TestDescriptor{"meet::first", false, false, TestKind::test, {}, meets_its_partner},
        TestDescriptor{"meet::second", false, false, TestKind::test, {}, meets_its_partner},
    };
    constexpr std::array dispositions{Disposition::run, Disposition::run};
    RecordingReporter reporter;
    const auto outcomes = execute(pair, dispositions, 2, reporter);
    ASSERT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(outcomes[0].verdict, Verdict::passed) << outcomes[0].message;
    EXPECT_EQ(outcomes[1].verdict, Verdict::passed) << outcomes[1].message;
}

// State that a test leaves on its thread must not reach the next test.
thread_local bool thread_was_used = false;

// Each new thread begins with its own flag at false, so only a second test on the same thread can
// find it true.
void expects_a_fresh_thread() {
    if (thread_was_used) throw std::runtime_error("ran on a thread an earlier test had used");
    thread_was_used = true;
}

TEST(Executor, thread_local_state_never_carries_over_from_one_test_to_the_next) {
    constexpr std::array fresh{
        TestDescriptor{"fresh::a", false, false, TestKind::test, {}, expects_a_fresh_thread},
        TestDescriptor{"fresh::b", false, false, TestKind::test, {}, expects_a_fresh_thread},
        TestDescriptor{"fresh::c", false, false, TestKind::test, {}, expects_a_fresh_thread},
    };
    constexpr std::array dispositions{Disposition::run, Disposition::run, Disposition::run};
    // One thread makes the three tests run in turn, and two threads still leave a third test to
    // start after another has ended, so a reused thread would be noticed either way.
    for (const unsigned limit : {1U, 2U}) {
        RecordingReporter reporter;
        // Each outcome points into fresh, which therefore has to outlive this loop.
        for (const TestOutcome& outcome : execute(fresh, dispositions, limit, reporter)) {
            EXPECT_EQ(outcome.verdict, Verdict::passed)
                << outcome.test->name << " with " << limit << " thread(s): " << outcome.message;
        }
    }
}

}  // namespace
}  // namespace inflight::runner
