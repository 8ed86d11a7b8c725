#pragma once

// One table of behaviour cases that every front end of the map passes: the coroutine map, the
// Asio map and the map for plain threads. Each front end supplies a driver that runs one round of
// overlapping calls; the cases and their expected results are written once, here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inflight/map/fetch_outcome.hpp"
#include "inflight/map/fetch_result.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/role.hpp"

namespace inflight::behaviour {

struct Error {
    std::string text;
};

// How the fetch of a call ends, if its factory runs: with bytes, an error value or an exception,
// whose text is the call's payload.
enum class Ends { bytes, error, exception };

struct Call {
    std::string url;
    Ends ends = Ends::bytes;
    std::string payload;
};

// The calls of one round overlap: every fetch of the round is held until each call of the round
// has reached the map, so that calls for one URL share one fetch.
using Round = std::vector<Call>;

// What the fetch of `call` yields, or throws.
inline FetchResult<Error> result_of(const Call& call) {
    switch (call.ends) {
        case Ends::bytes:
            return Bytes(call.payload.begin(), call.payload.end());
        case Ends::error:
            return Error{call.payload};
        case Ends::exception:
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

}  // namespace inflight::behaviour
