#include "inflight/runner/executor.hpp"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace inflight::runner {

namespace {

// Outcomes handed from the test threads to the thread that reports them.
class CompletionQueue {
public:
    // Room for every test up front, so that pushing, done on the test threads, never allocates.
    explicit CompletionQueue(std::size_t capacity) { finished_.reserve(capacity); }

    void push(std::size_t index) {
        {
            const std::lock_guard lock(mutex_);
            finished_.push_back(index);
        }
        ready_.notify_one();
    }

    // Waits until at least one test has finished, then takes every finished index.
    std::vector<std::size_t> take_all() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !finished_.empty(); });
        std::vector<std::size_t> taken(finished_);
        finished_.clear();
        return taken;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::size_t> finished_;  // guarded by mutex_
};

}  // namespace

TestOutcome run_one(const TestDescriptor& test) {
    TestOutcome outcome{.test = &test, .verdict = Verdict::failed, .message = {}, .elapsed = {}};
    if (test.function == nullptr) {
        outcome.message = "test has no function to run";
        return outcome;
    }
    const auto start = std::chrono::steady_clock::now();
    bool threw = false;
    try {
        try {
            test.function();
        } catch (const std::exception& error) {
            threw = true;
            outcome.message = error.what();
        } catch (...) {
            threw = true;
            outcome.message = "test threw a non-standard exception";
        }
    } catch (...) {
        // Copying the message ran out of memory; the verdict still stands, without the message.
        threw = true;
        outcome.message.clear();
    }
    outcome.elapsed = std::chrono::steady_clock::now() - start;

    if (test.should_abort) {
        outcome.verdict = threw ? Verdict::passed : Verdict::failed;
        if (threw) {
            outcome.message.clear();
        } else {
            outcome.message = "test returned, but it was expected to throw";
        }
    } else {
        outcome.verdict = threw ? Verdict::failed : Verdict::passed;
    }
    return outcome;
}

std::vector<TestOutcome> execute(std::span<const TestDescriptor> tests,
                                 std::span<const Disposition> dispositions, unsigned max_threads,
                                 Reporter& reporter) {
    assert(dispositions.size() == tests.size() && "one disposition per test");
    assert(max_threads >= 1 && "at least one test must be able to run");

    // Each slot is written by its test's thread before the index is queued, and read by this
    // thread only after taking the index from the queue, whose lock orders the two.
    std::vector<TestOutcome> outcomes(tests.size());
    CompletionQueue completions(tests.size());
    // Declared after what the threads use, so that leaving early by an exception joins the
    // threads before their queue and slots are destroyed.
    std::vector<std::jthread> threads(tests.size());

    std::size_t next = 0;
    std::size_t running = 0;
    const auto start_next = [&] {
        const std::size_t index = next++;
        switch (dispositions[index]) {
            case Disposition::filtered_out:
                return;
            case Disposition::ignore:
                outcomes[index] = TestOutcome{.test = &tests[index],
                                              .verdict = Verdict::ignored,
                                              .message = {},
                                              .elapsed = {}};
                reporter.test_finished(outcomes[index]);
                return;
            case Disposition::run:
                break;
        }
        // Nothing may leave a test's thread by an exception: that would end the process.
        const auto body = [&outcomes, &completions, &tests, index]() noexcept {
            try {
                outcomes[index] = run_one(tests[index]);
            } catch (...) {
                // Out of memory while recording the outcome: keep the verdict, lose the message.
                outcomes[index].test = &tests[index];
                outcomes[index].verdict = Verdict::failed;
            }
            completions.push(index);
        };
        try {
            threads[index] = std::jthread(body);
        } catch (const std::system_error&) {
            // No thread to be had: run it here rather than lose it.
            body();
        }
        ++running;
    };

    while (next < tests.size() || running > 0) {
        while (next < tests.size() && running < max_threads) start_next();
        if (running == 0) continue;
        for (const std::size_t index : completions.take_all()) {
            if (threads[index].joinable()) threads[index].join();
            --running;
            reporter.test_finished(outcomes[index]);
        }
    }

    std::vector<TestOutcome> selected;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        if (dispositions[i] != Disposition::filtered_out)
            selected.push_back(std::move(outcomes[i]));
    }
    return selected;
}

}  // namespace inflight::runner
