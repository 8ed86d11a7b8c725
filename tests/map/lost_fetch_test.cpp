// A fetch lost with the runtime that drives it: what its callers elsewhere get, and what becomes of
// its entry.

#include "inflight/map/inflight_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "inflight/combinators/shared.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/readiness.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Builder;
using runtime::Task;

struct Error {
    std::string message;
};
using Map = InflightMap<Error>;
using Outcome = FetchOutcome<Error>;

// A pipe that nobody writes to: waiting for its read end stands for I/O that never comes.
class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int read_end() const noexcept { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

// A fetch that waits until `fd` is readable when it is not -1, otherwise for `delay` on its
// runtime's timer, then yields `bytes`.
Task<FetchResult<Error>> waiting_fetch(std::chrono::nanoseconds delay, int fd, Bytes bytes) {
    if (fd != -1) {
        runtime::Readiness ready = runtime::readable(fd);
        co_await ready;
    } else {
        runtime::Sleep pause = runtime::sleep(delay);
        co_await pause;
    }
    co_return bytes;
}

// A factory that counts its invocations.
class Factory {
public:
    Factory(std::shared_ptr<std::atomic<int>> calls, std::chrono::nanoseconds delay, Bytes bytes,
            int fd = -1)
        : calls_(std::move(calls)), delay_(delay), fd_(fd), bytes_(std::move(bytes)) {}
    Task<FetchResult<Error>> operator()() && {
        ++*calls_;
        return waiting_fetch(delay_, fd_, std::move(bytes_));
    }

private:
    std::shared_ptr<std::atomic<int>> calls_;
    std::chrono::nanoseconds delay_;
    int fd_;
    Bytes bytes_;
};

// What the lost fetch waits on when its runtime shuts down.
enum class WaitsOn { timer, io };

// What one call ended with: "ok" and the bytes' size, or the exception's message.
template <class AnyFactory>
Task<std::string> call(std::shared_ptr<Map> map, std::string url, AnyFactory factory) {
    try {
        Outcome outcome = co_await map->get_or_fetch(url, std::move(factory));
        co_return "ok " + std::to_string(outcome.bytes().size());
    } catch (const std::exception& error) {
        co_return error.what();
    }
}

// Spawns one call and lets it run to its first suspension before returning.
Task<void> start_call(std::shared_ptr<Map> map, std::string url, Factory factory) {
    auto caller = runtime::spawn(call(std::move(map), std::move(url), std::move(factory)));
    // The spawned call runs in the pass that follows; the timer is looked at only after it.
    runtime::Sleep pause = runtime::sleep(1ms);
    co_await pause;
}

// Joins `url` from this thread's runtime once the fetch is pending, signals that the call is
// registered, and yields what the call ended with.
Task<std::string> join_then_signal(std::shared_ptr<Map> map, std::string url, Factory factory,
                                   std::promise<void>& registered) {
    auto caller = runtime::spawn(call(std::move(map), std::move(url), std::move(factory)));
    runtime::Sleep pause = runtime::sleep(1ms);
    co_await pause;
    registered.set_value();
    co_return co_await std::move(caller);
}

const std::string lost_message =
    "shared computation lost: the runtime it was waiting on stopped running before it finished";

// Starts a call, then holds this runtime's thread (still running it) until `may_stop`.
Task<void> start_call_and_hold(std::shared_ptr<Map> map, std::string url, Factory factory,
                               std::promise<void>& pending, std::promise<void>& may_stop) {
    Task<void> start = start_call(std::move(map), std::move(url), std::move(factory));
    co_await std::move(start);
    pending.set_value();
    may_stop.get_future().wait();
}

// Starts a fetch of `url` on a runtime of its own thread that then stops running while the fetch
// waits on its timer, or for `pipe`; `while_pending` runs on the calling thread in between.
template <class WhilePending>
void lose_a_fetch(const std::shared_ptr<Map>& map, const std::string& url, WaitsOn waits,
                  const Pipe& pipe, WhilePending while_pending) {
    std::promise<void> pending;
    std::promise<void> may_shut_down;
    std::thread driver([&] {
        auto rt = Builder::new_current_thread().enable_all().build();
        auto calls = std::make_shared<std::atomic<int>>(0);
        const int fd = waits == WaitsOn::io ? pipe.read_end() : -1;
        // Its block_on returns with the fetch waiting on it, which loses the fetch.
        rt.block_on(start_call_and_hold(map, url, Factory(calls, 1h, Bytes{1}, fd), pending,
                                        may_shut_down));
    });
    pending.get_future().wait();
    while_pending(may_shut_down);
    driver.join();
}

struct Waiting {
    const char* name;
    WaitsOn waits;
};
const Waiting waitings[] = {{"on its timer", WaitsOn::timer}, {"for I/O", WaitsOn::io}};

// The callers still waiting elsewhere take the lost fetch over: the first to get there starts a
// fresh fetch with its own factory on its own runtime, the other joins that one. One extra
// fetch, never an error.
TEST(InflightMap, CallersElsewhereTakeALostFetchOverAndShareOneFreshFetch) {
    for (const Waiting& w : waitings) {
        SCOPED_TRACE(w.name);
        const Pipe pipe;  // outlives the map, whose entry holds the fetch waiting on it
        auto map = std::make_shared<Map>();
        const std::string url = "https://example.com/lost";
        auto calls = std::make_shared<std::atomic<int>>(0);
        std::string first;
        std::string second;
        lose_a_fetch(map, url, w.waits, pipe, [&](std::promise<void>& may_shut_down) {
            std::promise<void> first_registered;
            std::promise<void> second_registered;
            // Distinct bytes, so that the two show whose fetch they received.
            std::thread first_caller([&] {
                auto rt = Builder::new_current_thread().enable_all().build();
                first = rt.block_on(
                    join_then_signal(map, url, Factory(calls, 50ms, Bytes{2}), first_registered));
            });
            std::thread second_caller([&] {
                auto rt = Builder::new_current_thread().enable_all().build();
                second = rt.block_on(join_then_signal(map, url, Factory(calls, 50ms, Bytes{3, 3}),
                                                      second_registered));
            });
            first_registered.get_future().wait();
            second_registered.get_future().wait();
            may_shut_down.set_value();
            first_caller.join();
            second_caller.join();
        });
        EXPECT_TRUE(first == "ok 1" || first == "ok 2") << first;
        EXPECT_EQ(second, first) << "both received the one fresh fetch";
        EXPECT_EQ(calls->load(), 1) << "one of the joiners' factories ran, once";
        EXPECT_EQ(map->in_flight_count(), 0U);
        EXPECT_EQ(map->stats().lost, 1U);
    }
}

// After a fetch is lost, the URL is usable again and the map stays sound, whichever operation
// meets the lost entry first.
TEST(InflightMap, ALostFetchIsNotKeptForLaterCallersAndDoesNotPoisonTheMap) {
    struct Case {
        const char* first;
        bool cleanup_first;
    };
    for (const Waiting& w : waitings) {
        for (const Case c : {Case{"cleanup", true}, Case{"call", false}}) {
            SCOPED_TRACE(std::string(w.name) + ", then " + c.first);
            const Pipe pipe;
            auto map = std::make_shared<Map>();
            const std::string url = "https://example.com/lost";
            lose_a_fetch(map, url, w.waits, pipe,
                         [](std::promise<void>& may_shut_down) { may_shut_down.set_value(); });
            EXPECT_EQ(map->in_flight_count(), 0U) << "the loss ended the fetch and its entry";
            if (c.cleanup_first) {
                EXPECT_NO_THROW(map->cleanup_resolved(url));
                EXPECT_EQ(map->in_flight_count(), 0U);
            }
            auto calls = std::make_shared<std::atomic<int>>(0);
            auto rt = Builder::new_current_thread().enable_time().build();
            EXPECT_EQ(rt.block_on(call(map, url, Factory(calls, 1ms, Bytes{1, 2, 3}))), "ok 3");
            EXPECT_EQ(calls->load(), 1) << "a lost fetch is replaced by a fresh one";
            EXPECT_EQ(map->in_flight_count(), 0U);
        }
    }
}

// A caller with limits, and a caller whose own factory throws, meeting a lost fetch.
namespace limits {

// Runs `inner` (an awaitable) with `between` called after its look-up and before it registers.
template <class Inner, class Between>
class PausedBeforeRegistering {
public:
    PausedBeforeRegistering(Inner& inner, Between between) : inner_(inner), between_(between) {}
    PausedBeforeRegistering(const PausedBeforeRegistering&) = delete;
    PausedBeforeRegistering& operator=(const PausedBeforeRegistering&) = delete;
    bool await_ready() {
        if (inner_.await_ready()) return true;
        between_();
        return false;
    }
    template <class Handle>
    bool await_suspend(Handle awaiter) {
        return inner_.await_suspend(awaiter);
    }
    auto await_resume() { return inner_.await_resume(); }

private:
    Inner& inner_;
    Between between_;
};

void wait_for_loss(const Map& map) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (map.stats().lost == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(100us);
    }
}

// The fetch is lost after the call joined it and before it registered: a call with a deadline
// takes it over as a plain call does, with its own factory, and its outcome says it started it.
TEST(InflightMap, ACallWithADeadlineTakesOverAFetchLostBeforeItRegistered) {
    const Pipe pipe;
    auto map = std::make_shared<Map>();
    const std::string url = "https://example.com/lost";
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::string result;
    lose_a_fetch(map, url, WaitsOn::timer, pipe, [&](std::promise<void>& may_shut_down) {
        auto rt = Builder::new_current_thread().enable_all().build();
        auto body = [&]() -> Task<std::string> {
            auto call = map->get_or_fetch(url, Factory(calls, 1ms, Bytes{4, 4})).with_timeout(10s);
            auto lose_it = [&] {
                may_shut_down.set_value();
                wait_for_loss(*map);
            };
            PausedBeforeRegistering paused(call, lose_it);
            try {
                Outcome outcome = co_await paused;
                co_return "ok " + std::to_string(outcome.bytes().size()) +
                    (outcome.role() == Role::started ? " started" : " joined");
            } catch (const std::exception& error) {
                co_return error.what();
            }
        };
        result = rt.block_on(body());
    });
    EXPECT_EQ(result, "ok 2 started") << "the call took the lost fetch over with its own factory";
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(map->in_flight_count(), 0U);
}

// Holds this runtime's thread until the fetch is lost and `until` has passed.
Task<void> busy_until_lost(const Map& map, std::chrono::steady_clock::time_point until) {
    wait_for_loss(map);
    std::this_thread::sleep_until(until);
    co_return;
}

Task<std::string> call_with_timeout(std::shared_ptr<Map> map, std::string url, Factory factory,
                                    std::chrono::milliseconds timeout) {
    auto call = map->get_or_fetch(url, std::move(factory)).with_timeout(timeout);
    try {
        co_return "ok " + std::to_string((co_await call).bytes().size());
    } catch (const std::exception& error) {
        co_return error.what();
    }
}

// The fetch is lost while the caller's runtime is busy across the caller's deadline: the
// deadline's wake comes before the queued take-over, and the caller leaves with TimedOut at
// once instead of waiting for a fetch started after its deadline.
TEST(InflightMap, ADeadlinePassingWhileALostFetchsTakeOverIsQueuedIsABound) {
    const Pipe pipe;
    auto map = std::make_shared<Map>();
    const std::string url = "https://example.com/lost";
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::string result;
    std::chrono::steady_clock::duration waited{};
    lose_a_fetch(map, url, WaitsOn::io, pipe, [&](std::promise<void>& may_shut_down) {
        auto rt = Builder::new_current_thread().enable_all().build();
        auto body = [&]() -> Task<std::string> {
            const auto start = std::chrono::steady_clock::now();
            auto caller =
                runtime::spawn(call_with_timeout(map, url, Factory(calls, 3s, Bytes{5}), 100ms));
            runtime::Sleep registered = runtime::sleep(1ms);
            co_await registered;  // the caller waits on the fetch now
            may_shut_down.set_value();
            co_await busy_until_lost(*map, start + 200ms);
            std::string ended = co_await std::move(caller);
            waited = std::chrono::steady_clock::now() - start;
            co_return ended;
        };
        result = rt.block_on(body());
    });
    EXPECT_EQ(result, "wait timed out: the deadline passed before the outcome");
    EXPECT_LT(waited, 2s) << "the caller waited for a fetch started after its deadline";
    EXPECT_EQ(calls->load(), 0) << "nothing is taken over for a caller that has left";
}

// A value that a factory throws when it is invoked.
struct FactoryFailed : std::runtime_error {
    FactoryFailed() : std::runtime_error("factory failed") {}
};
class ThrowingFactory {
public:
    explicit ThrowingFactory(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
    Task<FetchResult<Error>> operator()() && {
        ++*calls_;
        throw FactoryFailed();
    }

private:
    std::shared_ptr<std::atomic<int>> calls_;
};

// A take-over whose own factory throws gives the caller that exception, as a first call's
// factory would; the map is poisoned from then on, as after any factory that throws.
TEST(InflightMap, ATakeOverWhoseFactoryThrowsGivesItsCallerTheFactorysException) {
    const Pipe pipe;
    auto map = std::make_shared<Map>();
    const std::string url = "https://example.com/lost";
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::string result;
    lose_a_fetch(map, url, WaitsOn::timer, pipe, [&](std::promise<void>& may_shut_down) {
        auto rt = Builder::new_current_thread().enable_all().build();
        auto body = [&]() -> Task<std::string> {
            auto caller = runtime::spawn(call(map, url, ThrowingFactory(calls)));
            runtime::Sleep registered = runtime::sleep(1ms);
            co_await registered;
            may_shut_down.set_value();
            co_return co_await std::move(caller);
        };
        result = rt.block_on(body());
    });
    EXPECT_EQ(result, "factory failed");
    EXPECT_EQ(calls->load(), 1);
    EXPECT_THROW(map->in_flight_count(), PoisonedError);
}

}  // namespace limits

}  // namespace
}  // namespace inflight
