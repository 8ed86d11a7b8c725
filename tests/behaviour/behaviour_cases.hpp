#pragma once

// One table of behaviour cases that every front end of the map passes: the coroutine map, the
// Asio map and the map for plain threads. Each front end supplies a driver that runs one round of
// overlapping calls; the cases and their expected results are written once, here.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/poisoned_error.hpp"
#include "inflight/map/role.hpp"

namespace inflight::behaviour {

struct Error {
    std::string text;
};

// How the fetch of a call ends, if its factory runs: with bytes, an error value or an exception,
// whose text is the call's payload. Two more in the limit cases below: the factory itself throws
// (the payload), before any fetch exists; or the fetch is lost midway, its driver going away
// (the runtime driving it stops, or the thread running it exits), and that call with it.
enum class Ends { bytes, error, exception, factory_throws, lost };

struct Call {
    std::string url;
    Ends ends = Ends::bytes;
    std::string payload;
    // How long the call's fetch runs once every call of the round has reached the map.
    std::chrono::milliseconds lasts{0};
    // This caller alone gives up after it (zero: never); it then ends with "timed out".
    std::chrono::milliseconds deadline{0};
};

// The calls of one round overlap: every fetch of the round is held until each call of the round
// has reached the map, so that calls for one URL share one fetch.
using Round = std::vector<Call>;

// What the fetch of `call` yields, or throws (a lost fetch never gets here).
inline FetchResult<Error> result_of(const Call& call) {
    switch (call.ends) {
        case Ends::bytes:
            return Bytes(call.payload.begin(), call.payload.end());
        case Ends::error:
            return Error{call.payload};
        default:
            break;
    }
    throw std::runtime_error(call.payload);
}

// How one call ended, as text: "bytes <text> <role>", "error <text> <role>" or "exception <what>".
inline std::string describe(const FetchOutcome<Error>& outcome) {
    const std::string role = outcome.role() == Role::started ? "started" : "joined";
    if (outcome.is_err()) return "error " + outcome.error()->text + " " + role;
    return "bytes " + std::string(outcome.bytes().begin(), outcome.bytes().end()) + " " + role;
}
inline std::string describe(const std::exception& error) {
    return std::string("exception ") + error.what();
}
// A lost call's result: it went away with its fetch's driver.
inline const std::string gone = "gone";
// A call that left at its deadline.
inline const std::string timed_out = "timed out";

// A front end under test: a fresh map, driven one round at a time.
class Driver {
public:
    virtual ~Driver() = default;
    // Runs the calls of `round` together; their results, in call order.
    virtual std::vector<std::string> run(const Round& round) = 0;
    virtual std::size_t in_flight_count() = 0;
    virtual MapStats stats() = 0;
};

struct Case {
    const char* name;
    std::vector<Round> rounds;
    std::vector<std::vector<std::string>> expected;  // per round, sorted
    std::size_t fetches;
};

inline std::vector<Case> cases() {
    const std::string u = "https://example.com/a";
    auto many = [](std::size_t n, const Call& call) { return Round(n, call); };
    std::vector<std::string> nine_joined(9, "bytes a joined");
    nine_joined.insert(nine_joined.begin(), "bytes a started");
    std::sort(nine_joined.begin(), nine_joined.end());
    return {
        {"one call runs its factory once and leaves the map empty",
         {{{u, Ends::bytes, "a"}}},
         {{"bytes a started"}},
         1},
        {"ten overlapping calls for one URL share one fetch",
         {many(10, {u, Ends::bytes, "a"})},
         {nine_joined},
         1},
        {"overlapping calls over four URLs make one fetch per URL",
         {{{u + "/1", Ends::bytes, "1"},
           {u + "/2", Ends::bytes, "2"},
           {u + "/1", Ends::bytes, "1"},
           {u + "/3", Ends::bytes, "3"},
           {u + "/4", Ends::bytes, "4"},
           {u + "/2", Ends::bytes, "2"},
           {u + "/4", Ends::bytes, "4"}}},
         {{"bytes 1 joined", "bytes 1 started", "bytes 2 joined", "bytes 2 started",
           "bytes 3 started", "bytes 4 joined", "bytes 4 started"}},
         4},
        {"calls one after another each run their factory",
         {{{u, Ends::bytes, "a"}}, {{u, Ends::bytes, "b"}}, {{u, Ends::bytes, "c"}}},
         {{"bytes a started"}, {"bytes b started"}, {"bytes c started"}},
         3},
        {"an error value reaches every caller and does not stick to the URL",
         {many(3, {u, Ends::error, "boom"}), {{u, Ends::bytes, "a"}}},
         {{"error boom joined", "error boom joined", "error boom started"}, {"bytes a started"}},
         2},
        {"an exception reaches every caller and does not stick to the URL",
         {many(3, {u, Ends::exception, "reset"}), {{u, Ends::bytes, "a"}}},
         {{"exception reset", "exception reset", "exception reset"}, {"bytes a started"}},
         2},
        {"keys are the URL's exact bytes",
         {{{"https://h/x", Ends::bytes, "x"},
           {"https://h/X", Ends::bytes, "X"},
           {"https://h/x/", Ends::bytes, "x/"},
           {"https://h/x", Ends::bytes, "x"}}},
         {{"bytes X started", "bytes x joined", "bytes x started", "bytes x/ started"}},
         3},
        {"an empty URL and empty bytes are valid",
         {{{"", Ends::bytes, ""}}},
         {{"bytes  started"}},
         1},
    };
}

// Runs every case on a fresh driver from `make`.
inline void check_every_case(const std::function<std::unique_ptr<Driver>()>& make) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Driver> driver = make();
        std::size_t calls = 0;
        for (std::size_t r = 0; r < c.rounds.size(); ++r) {
            std::vector<std::string> results = driver->run(c.rounds[r]);
            std::sort(results.begin(), results.end());
            EXPECT_EQ(results, c.expected[r]) << "round " << r;
            EXPECT_EQ(driver->in_flight_count(), 0U) << "round " << r << ": nothing is kept";
            calls += c.rounds[r].size();
        }
        const MapStats stats = driver->stats();
        EXPECT_EQ(stats.fetches_started, c.fetches);
        EXPECT_EQ(stats.calls, calls);
        EXPECT_EQ(stats.joins, calls - c.fetches);
        EXPECT_EQ(stats.entries, 0U);
    }
}

// The limit cases: deadlines, lost fetches and factories that throw. A front end passes those
// that apply to it: a fetch can be lost, with waiters that can drive it, on the coroutine map
// (its runtime stops) and on the map for plain threads (its thread exits); the Asio map runs
// every fetch on its own executor, which no waiter can stand in for.
class LimitDriver {
public:
    virtual ~LimitDriver() = default;
    // Runs the calls of `round` together, each on a runtime or thread of its own; their results,
    // in call order.
    virtual std::vector<std::string> run(const Round& round) = 0;
    // The factories invoked so far (for the map for plain threads: the callables run).
    virtual std::size_t factories_run() = 0;
    // Whether the map invokes a factory under its lock, so that one that throws poisons it.
    virtual bool factory_poisons() const = 0;
    virtual bool can_lose() const = 0;
    virtual std::size_t in_flight_count() = 0;
};

struct LimitCase {
    const char* name;
    Round round;
    std::vector<std::string> expected;  // sorted
    std::size_t factories;
};

inline std::vector<LimitCase> limit_cases() {
    using namespace std::chrono_literals;
    const std::string u = "https://example.com/a";
    std::vector<LimitCase> all = {
        {"a joiner's deadline bounds its wait while the fetch runs on for the others",
         {{u, Ends::bytes, "a", 500ms}, {u, Ends::bytes, "a", 0ms, 30ms}, {u, Ends::bytes, "a"}},
         {"bytes a joined", "bytes a started", timed_out},
         1},
        {"a factory's exception reaches its caller",
         {{u, Ends::factory_throws, "refused"}},
         {"exception refused"},
         1},
        // Both joiners carry the same payload: which of them takes over is theirs to race for.
        {"a lost fetch is taken over by its waiters, never turned into an error",
         {{u, Ends::lost, "x"}, {u, Ends::bytes, "b", 300ms}, {u, Ends::bytes, "b", 300ms}},
         {"bytes b joined", "bytes b started", gone},
         2},
        {"a take-over whose own factory throws gives its caller the factory's exception",
         {{u, Ends::lost, "x"}, {u, Ends::factory_throws, "refused"}},
         {"exception refused", gone},
         2},
    };
    return all;
}

inline bool loses(const Round& round) {
    return std::any_of(round.begin(), round.end(),
                       [](const Call& call) { return call.ends == Ends::lost; });
}
inline bool throws_in_factory(const Round& round) {
    return std::any_of(round.begin(), round.end(),
                       [](const Call& call) { return call.ends == Ends::factory_throws; });
}

// Runs every limit case that applies on a fresh driver from `make`.
inline void check_every_limit_case(const std::function<std::unique_ptr<LimitDriver>()>& make) {
    for (const LimitCase& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LimitDriver> driver = make();
        if (loses(c.round) && !driver->can_lose()) continue;
        std::vector<std::string> results = driver->run(c.round);
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, c.expected);
        EXPECT_EQ(driver->factories_run(), c.factories);
        if (throws_in_factory(c.round) && driver->factory_poisons()) {
            EXPECT_THROW(driver->in_flight_count(), PoisonedError);
        } else {
            EXPECT_EQ(driver->in_flight_count(), 0U) << "nothing is kept";
        }
    }
}

}  // namespace inflight::behaviour
