#include "inflight/map/inflight_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "inflight/combinators/join_all.hpp"
#include "inflight/runtime/barrier.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Barrier;
using runtime::Builder;
using runtime::JoinError;
using runtime::Runtime;
using runtime::spawn;
using runtime::Task;

struct Error {
    std::string text;
};
using Map = InflightMap<Error>;
using Outcome = FetchOutcome<Error>;
using Counter = std::shared_ptr<std::atomic<int>>;

// Atomic because one test shares a counter between runtimes on two threads, and shared so that a
// fetch can keep it after its factory is gone.
Counter new_counter() {
    return std::make_shared<std::atomic<int>>(0);
}

// How a test fetch behaves once started: it counts its start, then waits at a gate or sleeps if
// given one, then yields its result or throws.
struct FetchPlan {
    FetchResult<Error> result = Bytes{};
    // Null means that the fetch does not wait for anyone.
    std::shared_ptr<Barrier> gate;
    // Zero skips the sleep. Without a gate as well, the fetch runs to its end in the step that
    // starts it.
    std::chrono::milliseconds delay{0};
    std::function<void()> raise;  // throws a new exception in place of the result
};

FetchPlan yields(FetchResult<Error> result, std::chrono::milliseconds delay = 0ms) {
    FetchPlan plan;
    plan.result = std::move(result);
    plan.delay = delay;
    return plan;
}

// Something must arrive at the gate after the fetch does, usually release, or neither the fetch
// nor its callers ever finish.
FetchPlan gated(FetchResult<Error> result, std::shared_ptr<Barrier> gate) {
    FetchPlan plan = yields(std::move(result));
    plan.gate = std::move(gate);
    return plan;
}

FetchPlan throws_after(std::chrono::milliseconds delay, std::function<void()> raise) {
    // The empty Bytes are a filler: raise throws before planned_fetch reaches its co_return.
    FetchPlan plan = yields(Bytes{}, delay);
    plan.raise = std::move(raise);
    return plan;
}

// Both parameters are taken by value so that the coroutine frame owns them. The factory may be
// destroyed while the fetch is suspended.
Task<FetchResult<Error>> planned_fetch(Counter starts, FetchPlan plan) {
    // Comes first, so that a fetch which later throws, or is refused its sleep, still counts as
    // started.
    ++*starts;
    if (plan.gate) (void)co_await plan.gate->wait();
    if (plan.delay > 0ms) co_await runtime::sleep(plan.delay);
    // Placed after both waits, so a plan with a gate and a raise throws only once the gate has
    // opened.
    if (plan.raise) plan.raise();
    co_return plan.result;
}

// It owns what it uses, so it has a constructor: GCC 12 refuses owning aggregates.
struct Factory {
    Factory(Counter s, FetchPlan p) : starts(std::move(s)), plan(std::move(p)) {}
    Counter starts;
    FetchPlan plan;
    // Moves its members out, so a factory is good for one invocation; the && makes callers give it
    // up explicitly.
    Task<FetchResult<Error>> operator()() && {
        return planned_fetch(std::move(starts), std::move(plan));
    }
};

// Owns the map reference and the URL in its own frame, so the call stays valid when it is spawned
// or left suspended. Nothing runs until the task is awaited, spawned or resumed.
Task<Outcome> call(std::shared_ptr<Map> map, std::string url, Factory factory) {
    co_return co_await map->get_or_fetch(url, std::move(factory));
}

Runtime runtime_with_drivers() {
    return Builder::new_current_thread().enable_all().build();
}

TEST(InflightMap, UrlsAreKeyedByTheirExactBytes) {
    struct Case {
        std::string first;
        std::string second;
        // Whether the second call has to join the first one's fetch.
        bool shared;
    };
    const std::string host = "https://example.com";
    const std::vector<Case> cases = {
        {host + "/a", host + "/a", true},
        {host + "/a", host + "/A", false},
        {host + "/a", host + "/a/", false},
        {host + "/a", host + "/a ", false},
        {"", "", true},
        {"", host, false},
    };
    for (const Case& c : cases) {
        auto rt = runtime_with_drivers();
        auto map = std::make_shared<Map>();
        Counter starts = new_counter();
        // Everything is passed as a parameter and nothing is captured, so the coroutine frame
        // holds all that it uses.
        auto body = [](std::shared_ptr<Map> m, Counter s, Case k) -> Task<void> {
            // The first fetch is still sleeping when the second call reaches the map.
            Factory f1{s, yields(Bytes{1}, 10ms)};
            // The differing bytes show which fetch served a call: a joined second caller sees 1,
            // one with its own fetch sees 2.
            Factory f2{s, yields(Bytes{2}, 10ms)};
            auto first = spawn(call(m, k.first, std::move(f1)));
            auto second = spawn(call(m, k.second, std::move(f2)));
            const Outcome a = co_await std::move(first);
            const Outcome b = co_await std::move(second);
            EXPECT_EQ(a.bytes(), Bytes{1});
            EXPECT_EQ(b.bytes(), k.shared ? Bytes{1} : Bytes{2});
        };
        rt.block_on(body(map, starts, c));
        EXPECT_EQ(*starts, c.shared ? 1 : 2) << "'" << c.first << "' vs '" << c.second << "'";
        EXPECT_EQ(map->in_flight_count(), 0u);
    }
}

Task<void> synchronous_fetches(std::shared_ptr<Map> map, Counter starts) {
    // The second round asks for the same empty URL. A left-over entry would be joined, and starts
    // would stay at 1 instead of reaching 2.
    for (int round = 1; round <= 2; ++round) {
        Factory factory{starts, yields(Bytes{})};
        const Outcome outcome = co_await map->get_or_fetch("", std::move(factory));
        EXPECT_TRUE(outcome.is_ok());
        EXPECT_TRUE(outcome.bytes().empty());
        EXPECT_EQ(map->in_flight_count(), 0u);  // removed within the caller's own step
        EXPECT_EQ(*starts, round);
    }
}

TEST(InflightMap, AFetchThatNeverSuspendsIsRemovedBeforeItsCallReturns) {
    // No timer is enabled, since these fetches have neither a gate nor a delay.
    auto rt = Builder::new_current_thread().build();
    rt.block_on(synchronous_fetches(std::make_shared<Map>(), new_counter()));
}

Task<void> errors_are_values(std::shared_ptr<Map> map, Counter starts) {
    Factory failing{starts, yields(Error{"no route"}, 5ms)};
    // Must not be invoked: the second call joins the failing fetch, which is still in its 5 ms
    // sleep. Otherwise it would end with Bytes{9} and not with the error.
    Factory unused{starts, yields(Bytes{9})};
    auto a = spawn(call(map, "u", std::move(failing)));
    auto b = spawn(call(map, "u", std::move(unused)));
    const Outcome first = co_await std::move(a);
    const Outcome second = co_await std::move(b);
    EXPECT_TRUE(first.is_err());
    EXPECT_TRUE(second.is_err());
    EXPECT_EQ(first.error().get(), second.error().get());  // one error, shared
    EXPECT_EQ(first.error()->text, "no route");
    EXPECT_EQ(map->in_flight_count(), 0u);
    // The error left with its entry, so this call starts a fetch of its own. Together with the
    // failing one that makes 2 starts.
    Factory retry{starts, yields(Bytes{3})};
    const Outcome retried = co_await map->get_or_fetch("u", std::move(retry));
    EXPECT_EQ(retried.bytes(), Bytes{3});
    EXPECT_EQ(*starts, 2);
}

TEST(InflightMap, AFetchErrorReachesEveryWaiterAsOneSharedErrorAndIsThenForgotten) {
    auto rt = runtime_with_drivers();
    rt.block_on(errors_are_values(std::make_shared<Map>(), new_counter()));
}

// Arrives as the second party of a Barrier(2), which lets the fetch waiting there go on. The
// shared pointer keeps the barrier alive across the wait.
Task<void> release(std::shared_ptr<Barrier> gate) {
    (void)co_await gate->wait();
}

Task<void> cleanup_leaves_running(std::shared_ptr<Map> map, Counter starts) {
    auto gate = std::make_shared<Barrier>(2);
    Factory held{starts, gated(Bytes{5}, gate)};
    auto caller = spawn(call(map, "held", std::move(held)));
    co_await runtime::sleep(1ms);  // the caller has started the fetch, which waits at the gate
    EXPECT_EQ(map->in_flight_count(), 1u);
    // The entry exists but its fetch has not ended, so it must stay; removing it would let a later
    // call start a duplicate.
    map->cleanup_resolved("held");
    map->cleanup_resolved("unknown");
    EXPECT_EQ(map->in_flight_count(), 1u);
    // Has to come before the caller is awaited: the fetch cannot end until the gate has its second
    // arrival.
    co_await release(gate);
    const Outcome outcome = co_await std::move(caller);
    EXPECT_EQ(outcome.bytes(), Bytes{5});
    EXPECT_EQ(map->in_flight_count(), 0u);
}

TEST(InflightMap, CleanupLeavesAnUnfinishedFetchAndIgnoresUnknownUrls) {
    auto rt = runtime_with_drivers();
    rt.block_on(cleanup_leaves_running(std::make_shared<Map>(), new_counter()));
}

Task<void> abandon_then_rejoin(std::shared_ptr<Map> map, Counter starts) {
    auto gate = std::make_shared<Barrier>(2);
    {
        Factory first{starts, gated(Bytes{7}, gate)};
        // Kept as a plain task and not spawned, so that this block owns the caller and destroys it
        // on leaving.
        Task<Outcome> abandoned = call(map, "u", std::move(first));
        abandoned.handle().resume();  // runs up to its wait: the fetch is at the gate
        EXPECT_FALSE(abandoned.handle().done());
    }  // the only waiter is destroyed mid-fetch
    // The map's entry keeps the fetch alive, so destroying the caller's frame does not end it.
    EXPECT_EQ(map->in_flight_count(), 1u);
    // Would yield 8 if it were invoked. Receiving 7 below proves that the call took over the old
    // fetch.
    Factory second{starts, yields(Bytes{8})};
    // The call joins first (it is started first), then the gate lets the old fetch go on.
    std::vector<Task<void>> steps;
    // The lambda object is a temporary that dies at the end of this statement, before the
    // coroutine runs. It therefore takes parameters, which are kept in the frame, and captures
    // nothing.
    steps.push_back([](std::shared_ptr<Map> m, Factory f) -> Task<void> {
        const Outcome outcome = co_await m->get_or_fetch("u", std::move(f));
        EXPECT_EQ(outcome.bytes(), Bytes{7});
    }(map, std::move(second)));
    // Second on purpose: with the gate opened first, the old fetch could end without a waiter and
    // leave the map, and the call would then start its own and get 8.
    steps.push_back(release(gate));
    co_await combinators::join_all(std::move(steps));
    EXPECT_EQ(*starts, 1);
    EXPECT_EQ(map->in_flight_count(), 0u);
}

TEST(InflightMap, AnAbandonedFetchStaysAndTheNextCallJoinsAndCompletesIt) {
    auto rt = runtime_with_drivers();
    rt.block_on(abandon_then_rejoin(std::make_shared<Map>(), new_counter()));
}

// Not a coroutine: it throws while the map is invoking it, before any task exists. That is what
// poisons the map, unlike an exception from a running fetch.
struct ThrowingFactory {
    Task<FetchResult<Error>> operator()() && { throw std::runtime_error("factory failed"); }
};

// Reduces a call to a string that can be compared, with "no error" standing for an ordinary
// outcome. The map is held by reference and has to outlive the task.
template <class F>
Task<std::string> error_of(Map& map, std::string url, F factory) {
    try {
        (void)co_await map.get_or_fetch(url, std::move(factory));
        co_return "no error";
    } catch (const std::exception& e) {
        co_return e.what();
    }
}

void expect_poisoned(Map& map, Runtime& rt, Counter starts) {
    const std::string poisoned = "inflight map mutex poisoned";
    EXPECT_THROW((void)map.in_flight_count(), PoisonedError);
    EXPECT_THROW(map.cleanup_resolved("u"), PoisonedError);
    Factory unused{starts, yields(Bytes{1})};
    EXPECT_EQ(rt.block_on(error_of(map, "u", std::move(unused))), poisoned);
    EXPECT_EQ(*starts, 0);  // a poisoned map invokes no factory
    // The factory threw under the lock of the shard of "u": another shard refuses too.
    std::string elsewhere;
    for (int i = 0; elsewhere.empty(); ++i) {
        std::string url = "other/" + std::to_string(i);
        if (detail::TableProbe::shard_of(map, url) != detail::TableProbe::shard_of(map, "u")) {
            elsewhere = url;
        }
    }
    Factory other{starts, yields(Bytes{1})};
    EXPECT_EQ(rt.block_on(error_of(map, elsewhere, std::move(other))), poisoned);
    EXPECT_THROW(map.forget(elsewhere), PoisonedError);
    EXPECT_EQ(*starts, 0);
    try {
        (void)map.in_flight_count();
    } catch (const PoisonedError& e) {
        EXPECT_EQ(std::string(e.what()), poisoned);
    }
}

TEST(InflightMap, AThrowingFactoryPoisonsTheMapForEveryOperation) {
    auto rt = runtime_with_drivers();
    Map map;
    // The call that invoked the factory gets the factory's own exception; later operations get
    // PoisonedError.
    EXPECT_EQ(rt.block_on(error_of(map, "u", ThrowingFactory{})), "factory failed");
    expect_poisoned(map, rt, new_counter());
}

// Both pointers are borrowed and must stay valid until the factory has been invoked.
struct ReentrantFactory {
    Map* map;
    Map* other;
    Task<FetchResult<Error>> operator()() && {
        (void)other->in_flight_count();  // another map is fine
        (void)map->in_flight_count();    // its own map would deadlock
        // Reached only if the map let itself be re-entered. The call would then report "no error"
        // and the test would fail.
        return planned_fetch(new_counter(), yields(Bytes{}));
    }
};

TEST(InflightMap, AFactoryThatCallsBackIntoItsMapIsRefusedInsteadOfDeadlocking) {
    auto rt = runtime_with_drivers();
    Map map;
    Map other;
    const std::string message = rt.block_on(error_of(map, "u", ReentrantFactory{&map, &other}));
    EXPECT_NE(message.find("not re-entrant"), std::string::npos) << message;
    // Being used from inside a foreign factory leaves the other map working; only the one that was
    // re-entered is poisoned.
    EXPECT_EQ(other.in_flight_count(), 0u);
    expect_poisoned(map, rt, new_counter());
}

// What one call ended with: its outcome, or the exception it threw.
struct Ended {
    std::optional<Outcome> outcome;
    std::exception_ptr thrown;
};

Task<Ended> ended(std::shared_ptr<Map> map, std::string url, Factory factory) {
    Ended result;
    try {
        // The emplace happens after the await has returned, so an exception leaves outcome empty.
        result.outcome.emplace(co_await map->get_or_fetch(url, std::move(factory)));
    } catch (...) {
        // Refers to the exception object itself, which lets the test compare callers by identity
        // and not just by message.
        result.thrown = std::current_exception();
    }
    co_return result;
}

// The pointer must not be null, because std::rethrow_exception has no defined behaviour for that.
// The tests stream its text only into failure messages, where a missing outcome means that an
// exception was stored.
std::string what_of(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "not a std::exception";
    }
}

// Network code reports an ordinary failure by throwing; each raise throws a new object.
struct Raise {
    const char* name;
    std::function<void()> raise;
};
const Raise raises[] = {
    {"runtime_error", [] { throw std::runtime_error("socket reset"); }},
    {"system_error", [] { throw std::system_error(ECONNRESET, std::generic_category(), "recv"); }},
};

// Spawns every caller before awaiting the first, so they overlap as long as the fetch suspends.
// Results come back in the order of the callers.
Task<std::vector<Ended>> callers_of_one_fetch(std::shared_ptr<Map> map, Counter starts,
                                              FetchPlan plan, int callers) {
    std::vector<runtime::JoinHandle<Ended>> handles;
    for (int i = 0; i < callers; ++i) {
        // Each caller gets a copy of the plan, but only the factory that the map invokes raises
        // the counter.
        Factory factory{starts, plan};
        handles.push_back(spawn(ended(map, "u", std::move(factory))));
    }
    std::vector<Ended> results;
    for (auto& handle : handles) results.push_back(co_await std::move(handle));
    co_return results;
}

TEST(InflightMap, AnExceptionFromAFetchReachesEveryWaiterAsOneObjectAndNeverSticksToItsUrl) {
    struct Case {
        std::chrono::milliseconds delay;  // 0: thrown within the creator's first step
        int callers;
    };
    for (const Raise& r : raises) {
        // The 0 ms case has a single caller because such a fetch ends within the first call's own
        // step. A second caller would find no entry and start another fetch.
        for (const Case c : {Case{0ms, 1}, Case{2ms, 1}, Case{2ms, 3}}) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(c.delay.count()) + " ms, " +
                         std::to_string(c.callers) + " callers");
            auto rt = runtime_with_drivers();
            auto map = std::make_shared<Map>();
            Counter starts = new_counter();
            const std::vector<Ended> results = rt.block_on(
                callers_of_one_fetch(map, starts, throws_after(c.delay, r.raise), c.callers));
            // A freshly raised exception supplies the expected text, which for system_error is
            // composed by the library and so is not spelled out here.
            std::exception_ptr expected;
            try {
                r.raise();
            } catch (...) {
                expected = std::current_exception();
            }
            ASSERT_EQ(results.size(), static_cast<std::size_t>(c.callers));
            for (const Ended& result : results) {
                ASSERT_TRUE(result.thrown) << "every caller of the fetch rethrows";
                EXPECT_EQ(what_of(result.thrown), what_of(expected));
                // Equality of exception_ptr means the same object, so equal texts in separate
                // copies would not pass.
                EXPECT_EQ(result.thrown, results.front().thrown) << "one object, not copies";
            }
            EXPECT_EQ(*starts, 1);
            EXPECT_EQ(map->in_flight_count(), 0u) << "the call that received it removed it";
            EXPECT_NO_THROW(map->cleanup_resolved("u"));
            // Uses the same map, URL and counter, so a remembered exception would show up here,
            // and starts has to go from 1 to 2.
            const std::vector<Ended> retried =
                rt.block_on(callers_of_one_fetch(map, starts, yields(Bytes{3}), 1));
            ASSERT_TRUE(retried.front().outcome) << what_of(retried.front().thrown);
            EXPECT_EQ(retried.front().outcome->bytes(), Bytes{3});
            EXPECT_EQ(*starts, 2) << "the next call starts a fresh fetch";
            EXPECT_EQ(map->in_flight_count(), 0u);
        }
    }
}

// A fetch that ends once its only waiter is gone (with bytes or by throwing) leaves the map at
// its end: nothing is kept for later callers, who start a fresh fetch, and nothing is poisoned.
Task<void> end_without_waiters(std::shared_ptr<Map> map, Counter starts, bool throws) {
    auto gate = std::make_shared<Barrier>(2);
    {
        FetchPlan plan = throws ? throws_after(0ms, raises[0].raise) : yields(Bytes{1});
        // Set after either branch, so the throwing plan also waits at the gate and throws only
        // when nobody is left to receive it.
        plan.gate = gate;
        Factory first{starts, plan};
        Task<Outcome> abandoned = call(map, "u", std::move(first));
        abandoned.handle().resume();  // runs up to its wait: the fetch is at the gate
        EXPECT_FALSE(abandoned.handle().done());
    }  // the only waiter is destroyed mid-fetch
    EXPECT_EQ(map->in_flight_count(), 1u) << "the fetch runs on for later callers to join";
    // No call has joined in between, so the fetch ends without a waiter. In abandon_then_rejoin a
    // call joins before this step and receives the value.
    co_await release(gate);
    co_await runtime::sleep(1ms);  // the gate's wake drives the fetch to its end
    EXPECT_EQ(map->in_flight_count(), 0u) << "its end removed it";
    EXPECT_EQ(map->stats().ended_with_exception, throws ? 1u : 0u);
    EXPECT_NO_THROW(map->cleanup_resolved("u"));
    Factory fresh{starts, yields(Bytes{2})};
    const Ended next = co_await ended(map, "u", std::move(fresh));
    EXPECT_TRUE(next.outcome) << what_of(next.thrown);
    // A plain check, because the ASSERT macros contain a return statement, which a coroutine
    // cannot have.
    if (next.outcome) {
        EXPECT_EQ(next.outcome->bytes(), Bytes{2});
        // Shows that the call began its own fetch instead of being handed the value of the ended
        // one.
        EXPECT_EQ(next.outcome->role(), Role::started);
    }
    EXPECT_EQ(*starts, 2);
}

TEST(InflightMap, AFetchThatEndsAfterItsWaitersLeftLeavesTheMapAndTheNextCallFetchesAfresh) {
    for (const bool throws : {true, false}) {
        SCOPED_TRACE(throws ? "it throws" : "it yields bytes");
        auto rt = runtime_with_drivers();
        rt.block_on(end_without_waiters(std::make_shared<Map>(), new_counter(), throws));
    }
}

// The runtime's refusal to sleep without its timer is the fetch's exception like any other: it
// fails the call on that runtime, and a call from a runtime with the timer fetches afresh.
TEST(InflightMap, AFetchThatNeedsADriverItsRuntimeLacksFailsOnlyTheCallsOnThatRuntime) {
    auto map = std::make_shared<Map>();
    Counter starts = new_counter();
    auto without_timer = Builder::new_current_thread().build();
    // The 1 ms delay makes the fetch ask for a timer, which this runtime was built without.
    const std::string refused =
        without_timer.block_on(error_of(*map, "u", Factory{starts, yields(Bytes{4}, 1ms)}));
    EXPECT_NE(refused.find("enable_time()"), std::string::npos) << refused;
    EXPECT_EQ(map->in_flight_count(), 0u);
    auto with_timer = runtime_with_drivers();
    const Outcome fetched =
        with_timer.block_on(call(map, "u", Factory{starts, yields(Bytes{4}, 1ms)}));
    EXPECT_EQ(fetched.bytes(), Bytes{4});
    // Two, because planned_fetch counts itself before it tries to sleep, so the refused fetch is
    // included.
    EXPECT_EQ(*starts, 2);
    EXPECT_EQ(map->in_flight_count(), 0u);
}

TEST(InflightMap, OneMapSharedByRuntimesOnTwoThreadsCoalescesTheirCalls) {
    auto map = std::make_shared<Map>();
    Counter starts = new_counter();
    // The fetch, started on this thread, waits at the gate; the other thread's call joins it and
    // only then opens the gate, so the overlap does not rest on timing.
    auto gate = std::make_shared<Barrier>(2);
    std::atomic<bool> started{false};
    // A filler that the other thread overwrites. It is read after other.join(), which makes that
    // write visible here.
    Outcome other_outcome = Outcome::success({});
    std::thread::id other_resumed_on;
    std::thread other([&] {
        while (!started.load()) std::this_thread::yield();
        auto rt = runtime_with_drivers();
        auto body = [](std::shared_ptr<Map> m, Counter s, std::shared_ptr<Barrier> g, Outcome& out,
                       std::thread::id& where) -> Task<void> {
            // Would yield 2 if it were invoked; both threads must end with 1.
            Factory unused{s, yields(Bytes{2})};
            std::vector<Task<Outcome>> calls;
            calls.push_back(call(m, "u", std::move(unused)));
            auto joined = combinators::join_all(std::move(calls));
            std::vector<Task<void>> steps;
            steps.push_back([](Task<std::vector<Outcome>> j, Outcome& o) -> Task<void> {
                o = (co_await std::move(j)).front();
            }(std::move(joined), out));
            // Comes after the call in the same join_all, so the call has joined the fetch by the
            // time this arrives at the gate.
            steps.push_back(release(g));
            co_await combinators::join_all(std::move(steps));
            where = std::this_thread::get_id();
        };
        rt.block_on(body(map, starts, gate, other_outcome, other_resumed_on));
    });
    auto rt = runtime_with_drivers();
    auto body = [](std::shared_ptr<Map> m, Counter s, std::shared_ptr<Barrier> g,
                   std::atomic<bool>& go) -> Task<Outcome> {
        Factory held{s, gated(Bytes{1}, g)};
        std::vector<Task<Outcome>> steps;
        steps.push_back(call(m, "u", std::move(held)));  // starts the fetch: it waits at the gate
        // Runs after the call above has been started, so the entry is in the map before the other
        // thread is let go.
        steps.push_back([](std::atomic<bool>& flag) -> Task<Outcome> {
            flag.store(true);  // only now may the other thread call
            // A dummy that fits the vector's element type; front() below picks the real outcome.
            co_return Outcome::success({});
        }(go));
        co_return (co_await combinators::join_all(std::move(steps))).front();
    };
    EXPECT_EQ(rt.block_on(body(map, starts, gate, started)).bytes(), Bytes{1});
    // Has to be read before the join, since a joined thread reports an empty id.
    const std::thread::id other_id = other.get_id();
    other.join();
    EXPECT_EQ(other_outcome.bytes(), Bytes{1});
    // The fetch was started on this thread, yet the other caller went on under its own runtime's
    // thread.
    EXPECT_EQ(other_resumed_on, other_id);
    EXPECT_EQ(*starts, 1);
    EXPECT_EQ(map->in_flight_count(), 0u);
}

// A fetch that ends on one thread while another holds the map's lock: its entry still stands
// (the end waits for the lock to remove it), and a call for its URL that gets the lock first must
// not join it: its outcome was ready before that call, and the map is no cache.
namespace ended_entry {

struct Step {
    // Invoked, waits for `waits_for` (when given) and a little longer; its fetch then sleeps
    // (for an hour with `waits_for`) and sets `ending` (when given) as it ends.
    Step(std::atomic<bool>* e, std::atomic<bool>* wait_for, Bytes b)
        : ending(e), waits_for(wait_for), bytes(std::move(b)) {}
    std::atomic<bool>* ending;
    std::atomic<bool>* waits_for;
    Bytes bytes;
    Task<FetchResult<Error>> operator()() && {
        if (waits_for) {  // invoked under the map's lock, which it holds meanwhile
            while (!*waits_for) std::this_thread::sleep_for(100us);
            std::this_thread::sleep_for(20ms);  // the other thread's end now waits for the lock
        }
        return fetch(ending, waits_for ? 1h : 20ms, std::move(bytes));
    }
    static Task<FetchResult<Error>> fetch(std::atomic<bool>* ending,
                                          std::chrono::milliseconds delay, Bytes bytes) {
        runtime::Sleep pause = runtime::sleep(delay);
        co_await pause;
        if (ending) *ending = true;
        co_return bytes;
    }
};

Task<std::string> describe_call(Map& map, std::string url, Step step) {
    Outcome outcome = co_await map.get_or_fetch(url, std::move(step));
    co_return std::to_string(outcome.bytes().size()) +
        (outcome.role() == Role::started ? " started" : " joined");
}

Task<std::string> hold_the_lock_then_call(Map& map, std::atomic<bool>& ending) {
    // Both run in one pass: the first holds the lock in its factory until the other thread's
    // fetch has ended, the second looks the ended fetch's URL up right after.
    auto holder = spawn(describe_call(map, "/other", Step(nullptr, &ending, Bytes{})));
    auto caller = spawn(describe_call(map, "/a", Step(nullptr, nullptr, Bytes{2, 2})));
    std::string result = co_await std::move(caller);
    map.forget("/other");  // its fetch sleeps for an hour: dropped, with its caller, at the end
    co_return result;
}

TEST(InflightMap, ACallThatFindsAnEndedFetchsEntryStillStandingStartsAFreshFetch) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Map map;
        std::atomic<bool> ending{false};
        std::string first;
        std::thread ends_elsewhere([&] {
            auto rt = Builder::new_current_thread().enable_time().build();
            first = rt.block_on(describe_call(map, "/a", Step(&ending, nullptr, Bytes{1})));
        });
        while (map.stats().calls == 0) std::this_thread::sleep_for(100us);
        std::string second;
        {
            auto rt = Builder::new_current_thread().enable_time().build();
            second = rt.block_on(hold_the_lock_then_call(map, ending));
        }
        ends_elsewhere.join();
        EXPECT_EQ(first, "1 started");
        EXPECT_EQ(second, "2 started") << "the call joined a fetch that had ended before it";
    }
}

}  // namespace ended_entry

}  // namespace
}  // namespace inflight
