/*
 * Checks the Asio map on real io_contexts: callers asking for one URL must share a single fetch,
 * receive its value, error or exception on their own executor, and be able to leave early without
 * ending it for the others. Most tests follow one path: a factory goes to the map, the fetch it
 * makes adds one to a shared counter and waits at a gate, and a handler or coroutine writes what
 * arrived into a record that is examined after the contexts have run. The gates fix the order of
 * events: calls register first, polling brings the fetch up to its gate, and opening the gate lets
 * it end. Where a test starts further threads, it joins those that write records before it reads
 * them.
 */
#include "inflight/asio/inflight_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inflight/combinators/shared.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/poisoned_error.hpp"
#include "inflight/map/role.hpp"

namespace {

namespace net = ::boost::asio;
using inflight::Bytes;

struct HttpError {
    int status;
};
using Map = inflight::asio::InflightMap<HttpError>;
using Outcome = inflight::FetchOutcome<HttpError>;
using Result = inflight::FetchResult<HttpError>;

// What a fetch does once its gate (if any) opens.
enum class Ends { with_value, with_error_value, with_exception };

// Holds a fetch until the test opens it. Lives on the map's io_context, which runs one thread.
class Gate {
public:
    // The expiry is the latest time the clock can express, so the timer does not fire by itself: a
    // wait ends when open() cancels it.
    explicit Gate(net::any_io_executor executor)
        : timer_(std::move(executor), net::steady_timer::time_point::max()) {}

    net::awaitable<void> wait() {
        // Cancelling a timer ends only the waits pending at that moment. A fetch that arrives
        // after open() would wait for ever without this flag; with it, the fetch passes without
        // suspending.
        if (open_) co_return;
        boost::system::error_code cancelled;
        // open() ends this wait with an error code. Redirecting that code into a local keeps it
        // from being thrown, which would turn every opened gate into a failed fetch.
        co_await timer_.async_wait(net::redirect_error(net::use_awaitable, cancelled));
    }
    // Opens from any thread: the timer is touched only on its own executor.
    void open() {
        // The handler captures a plain this, so whoever opens the gate must keep it alive until
        // the timer's context has run the handler; the tests hold a shared_ptr across run() for
        // that.
        net::post(timer_.get_executor(), [this] {
            open_ = true;
            timer_.cancel();
        });
    }

private:
    net::steady_timer timer_;
    bool open_ = false;  // touched only on the timer's executor
};

// The fetch's value: the URL's own bytes, so that a caller handed another URL's fetch shows.
Bytes bytes_of(const std::string& url) {
    return Bytes(url.begin(), url.end());
}

// The parameters are taken by value so that they live in the coroutine's frame, independent of the
// factory that passed them. An Asio awaitable starts only when it is awaited, so the counter rises
// when the fetch begins to run, not when the factory is invoked; tests therefore poll or run
// before they look at it.
net::awaitable<Result> counted_fetch(std::shared_ptr<std::atomic<int>> fetches,
                                     std::shared_ptr<Gate> gate, std::string url, Ends ends) {
    ++*fetches;
    if (gate) co_await gate->wait();
    switch (ends) {
        case Ends::with_value:
            co_return bytes_of(url);
        case Ends::with_error_value:
            co_return HttpError{503};
        case Ends::with_exception:
            // Leaves the switch for the throw below it, the one path that gets there. The
            // exception thus leaves the running fetch and not the factory, a difference on which
            // the poisoning test depends.
            break;
    }
    throw std::runtime_error("fetch failed: " + url);
}

// A factory that counts the fetches it starts. Without a gate its fetch ends at once.
struct CountedFetch {
    // A constructor, so that GCC 12 accepts the factory (see the README).
    CountedFetch(std::shared_ptr<std::atomic<int>> counter, std::shared_ptr<Gate> g, std::string u,
                 Ends e = Ends::with_value)
        : fetches(std::move(counter)), gate(std::move(g)), url(std::move(u)), ends(e) {}
    // Shared by the counting factories of a test, so the total covers the fetches started
    // whichever caller's factory the map used.
    std::shared_ptr<std::atomic<int>> fetches;
    // Null means no gate: the fetch then ends without suspending.
    std::shared_ptr<Gate> gate;
    std::string url;
    Ends ends = Ends::with_value;

    // Callable on an rvalue only, because it moves its members into the fetch. Afterwards both
    // pointers are null, so one factory serves one fetch.
    net::awaitable<Result> operator()() && {
        return counted_fetch(std::move(fetches), std::move(gate), std::move(url), ends);
    }
};

// What one caller received, and whether it ran on its own executor.
struct Received {
    // Counted by recorder() alone; call() leaves it at zero, so tests with coroutine callers look
    // at the completed flag or the outcome instead.
    int completions = 0;
    bool completed = false;
    std::exception_ptr error;
    // Set only when no exception arrived, so its presence also tells that the call did not fail
    // with one. An HttpError is still an outcome and is stored here.
    std::optional<Outcome> outcome;
    bool on_own_executor = false;
    std::thread::id thread;
};

// A completion handler recording into `into`; `own` is the executor it must complete on.
template <class Executor>
auto recorder(Received& into, Executor own) {
    // The handler keeps a reference to the record, which must stay in place until the completion:
    // tests size their vectors beforehand and do not grow them while calls are pending.
    return [&into, own](std::exception_ptr error, Outcome outcome) {
        ++into.completions;
        into.completed = true;
        into.error = error;
        if (!error) into.outcome.emplace(std::move(outcome));
        // True only on a thread that is inside the context's run() or poll() at this moment. A
        // completion made straight from the initiating call, outside the context, would record
        // false.
        into.on_own_executor = own.running_in_this_thread();
        into.thread = std::this_thread::get_id();
    };
}

// A caller coroutine on `own`.
net::awaitable<void> call(Map& map, std::string url, CountedFetch factory, Received& into,
                          net::io_context::executor_type own) {
    // Callers are spawned with net::detached, which discards an exception that leaves the
    // coroutine. Catching it here keeps it for the test to examine.
    try {
        Outcome outcome =
            co_await map.async_get_or_fetch(url, std::move(factory), net::use_awaitable);
        into.outcome.emplace(std::move(outcome));
    } catch (...) {
        into.error = std::current_exception();
    }
    into.completed = true;
    // Read after the co_await on both paths, so this and the thread id tell where the coroutine
    // resumed, not where it was started.
    into.on_own_executor = own.running_in_this_thread();
    into.thread = std::this_thread::get_id();
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; the tests
// assert that an error arrived before they call this. An exception not derived from std::exception
// passes through to the test.
std::string rethrown_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string url(int i) {
    return "https://origin.test/" + std::to_string(i);
}

struct Fixture : ::testing::Test {
    // Declared before the map, which is built from its executor. Members are destroyed in reverse
    // order, so the context outlives the map. Nothing runs on it until a test calls poll() or
    // run().
    net::io_context ctx;
    Map map{ctx.get_executor()};
    std::shared_ptr<std::atomic<int>> fetches = std::make_shared<std::atomic<int>>(0);

    std::shared_ptr<Gate> gate() { return std::make_shared<Gate>(ctx.get_executor()); }
    // Each call makes a new factory on the fixture's one counter. By default its fetch has no gate
    // and ends with the URL's bytes.
    CountedFetch factory(const std::string& u, std::shared_ptr<Gate> g = nullptr,
                         Ends ends = Ends::with_value) {
        return CountedFetch{fetches, std::move(g), u, ends};
    }
};

using AsioMap = Fixture;

TEST_F(AsioMap, ManyCallersOnOneIoContextShareOneFetchPerUrl) {
    constexpr int urls = 3;
    constexpr int callers = 30;
    std::vector<std::shared_ptr<Gate>> gates;
    for (int u = 0; u < urls; ++u) gates.push_back(gate());
    std::vector<Received> received(callers);
    // Thirty callers over three URLs give ten to each: callers 0, 3, 6 and so on ask for URL 0.
    // Each brings a factory of its own, but only three of them may lead to a fetch.
    for (int i = 0; i < callers; ++i) {
        CountedFetch f = factory(url(i % urls), gates[i % urls]);
        net::co_spawn(ctx, call(map, url(i % urls), std::move(f), received[i], ctx.get_executor()),
                      net::detached);
    }
    ctx.poll();  // every caller reaches the map; every fetch waits at its gate
    EXPECT_EQ(*fetches, urls);
    EXPECT_EQ(map.in_flight_count(), std::size_t{urls});

    for (auto& g : gates) g->open();
    // The waits at the gates counted as outstanding work, so the poll() above did not leave the
    // context stopped and run() needs no restart() first.
    ctx.run();
    for (int i = 0; i < callers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(received[i].completed);
        ASSERT_TRUE(received[i].outcome);
        EXPECT_EQ(received[i].outcome->bytes(), bytes_of(url(i % urls)));
        EXPECT_TRUE(received[i].on_own_executor);
    }
    EXPECT_EQ(*fetches, urls);
    EXPECT_EQ(map.in_flight_count(), 0u);
}

// Callers on two io_contexts, each run by its own thread, register at the same time; the last
// one to register opens the gates, so every call reaches the map before any fetch can end.
TEST_F(AsioMap, CallersOnTwoIoContextsOnTwoThreadsShareOneFetchPerUrl) {
    constexpr int urls = 4;
    constexpr int callers = 200;
    net::io_context other;
    std::vector<std::shared_ptr<Gate>> gates;
    for (int u = 0; u < urls; ++u) gates.push_back(gate());
    std::vector<Received> received(callers);
    std::atomic<int> registered = 0;
    for (int i = 0; i < callers; ++i) {
        net::io_context& own = i % 2 == 0 ? ctx : other;
        // The index and the executor are captured by value because the handler runs after this
        // loop iteration is over; the rest outlives both run() calls and can be held by reference.
        net::post(own, [&, i, ex = own.get_executor()] {
            map.async_get_or_fetch(url(i % urls), factory(url(i % urls), gates[i % urls]),
                                   net::bind_executor(ex, recorder(received[i], ex)));
            // Each handler counts itself after its call has returned, and the atomic increment
            // gives each a different number. Exactly one therefore sees 200, and by then all 200
            // calls have been made.
            if (++registered == callers) {
                for (auto& g : gates) g->open();
            }
        });
    }
    std::thread::id other_thread;
    std::thread runner([&] {
        other_thread = std::this_thread::get_id();
        other.run();
    });
    // This run() cannot end early: the even callers ask for URLs 0 and 2 on this context, and
    // those fetches wait here until the last registration opens the gates. By then the callers of
    // the other context have registered too.
    ctx.run();
    runner.join();

    for (int i = 0; i < callers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(received[i].completed);
        ASSERT_TRUE(received[i].outcome);
        EXPECT_EQ(received[i].outcome->bytes(), bytes_of(url(i % urls)));
        EXPECT_TRUE(received[i].on_own_executor);
        EXPECT_EQ(received[i].thread, i % 2 == 0 ? std::this_thread::get_id() : other_thread);
    }
    EXPECT_EQ(*fetches, urls);
    EXPECT_EQ(map.in_flight_count(), 0u);
}

TEST_F(AsioMap, CoroutineCallersOnAnotherIoContextResumeOnTheirOwnThread) {
    net::io_context callers_ctx;
    auto g = gate();
    std::vector<Received> received(10);
    for (auto& r : received) {
        CountedFetch f = factory(url(0), g);
        net::co_spawn(callers_ctx, call(map, url(0), std::move(f), r, callers_ctx.get_executor()),
                      net::detached);
    }
    // The order of the two polls matters: the callers must make their calls on their own context
    // before the map's context has a fetch to start.
    callers_ctx.poll();  // the callers reach the map
    ctx.poll();          // the fetch starts and waits at its gate
    EXPECT_EQ(*fetches, 1);

    // The callers began on the test's thread, inside poll(), while this thread runs their context
    // from now on. Finding its id in every record shows that they resumed through their own
    // context and were not continued directly by the fetch's thread.
    std::thread::id callers_thread;
    std::thread runner([&] {
        callers_thread = std::this_thread::get_id();
        callers_ctx.run();  // held open by the pending calls
    });
    g->open();
    ctx.run();
    runner.join();
    for (const auto& r : received) {
        ASSERT_TRUE(r.outcome);
        EXPECT_EQ(r.outcome->bytes(), bytes_of(url(0)));
        EXPECT_TRUE(r.on_own_executor);
        EXPECT_EQ(r.thread, callers_thread);
    }
    EXPECT_EQ(*fetches, 1);
}

// The thread is noted in the coroutine's body, which runs when the fetch is awaited. The factory
// itself may be invoked on another thread, and that one would be the wrong one to record.
net::awaitable<Result> record_thread(std::thread::id* thread) {
    *thread = std::this_thread::get_id();
    co_return bytes_of(url(0));
}

// Records the thread its fetch runs on. The factory is gone once invoked: the fetch keeps only
// what it was handed.
struct ThreadRecordingFetch {
    explicit ThreadRecordingFetch(std::thread::id* t) : thread(t) {}
    std::thread::id* thread;
    net::awaitable<Result> operator()() && { return record_thread(thread); }
};

TEST(AsioMapPlace, WithStartingCallerEachFetchRunsOnTheExecutorOfTheCallThatStartedIt) {
    // Three io_contexts on three threads: the map's own, and two of callers.
    net::io_context map_ctx;
    // Without the guard, run() could find no work and return before the first caller hands over a
    // fetch.
    auto map_work = net::make_work_guard(map_ctx);
    std::thread map_runner([&] { map_ctx.run(); });
    for (auto place :
         {inflight::asio::FetchPlace::map_executor, inflight::asio::FetchPlace::starting_caller}) {
        Map map{map_ctx.get_executor(), place};
        std::thread::id fetch_thread[2];
        std::thread::id caller_thread[2];
        std::vector<Received> received(2);
        std::vector<std::thread> callers;
        // The callers use different URLs so that each starts a fetch. With a shared URL the second
        // would join the first, its factory would go unused and its fetch_thread entry would stay
        // empty.
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                net::io_context own;
                caller_thread[i] = std::this_thread::get_id();
                ThreadRecordingFetch fetch(&fetch_thread[i]);
                map.async_get_or_fetch(
                    url(i), std::move(fetch),
                    net::bind_executor(own.get_executor(),
                                       recorder(received[i], own.get_executor())));
                // The pending completion, bound to this context, keeps run() going until the
                // outcome has arrived. The context is local to the thread, so the call has to be
                // finished before the lambda returns. With starting_caller the fetch runs in here
                // as well.
                own.run();
            });
        }
        for (auto& t : callers) t.join();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(received[i].outcome);
            EXPECT_TRUE(received[i].on_own_executor);
            if (place == inflight::asio::FetchPlace::starting_caller)
                EXPECT_EQ(fetch_thread[i], caller_thread[i]);
            else
                EXPECT_EQ(fetch_thread[i], map_runner.get_id());
        }
    }
    // Giving up the guard lets run() return once its work is done; the join below would otherwise
    // wait for ever.
    map_work.reset();
    map_runner.join();
}

struct EndCase {
    const char* name;
    Ends ends;
    bool gated;  // false: the fetch ends at once, without suspending
};

// Three waiters, whatever the fetch's end; then the entry is gone and the next call fetches
// again, and succeeds: nothing sticks to the URL.
TEST_F(AsioMap, EveryWaiterReceivesTheFetchsEndAndTheNextCallFetchesAgain) {
    const EndCase cases[] = {
        {"value", Ends::with_value, true},
        {"value at once", Ends::with_value, false},
        {"error value", Ends::with_error_value, true},
        {"exception", Ends::with_exception, true},
        {"exception at once", Ends::with_exception, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        *fetches = 0;
        auto g = c.gated ? gate() : nullptr;
        Received received[3];
        // All three calls are made while the context is not running. Even a fetch that ends at
        // once must thus find three waiters, which also checks that it does not run inside the
        // initiating call: the count would then reach 3 instead of 1.
        for (auto& r : received) {
            map.async_get_or_fetch(url(1), factory(url(1), g, c.ends),
                                   recorder(r, ctx.get_executor()));
        }
        if (g) g->open();
        // The previous run() ended for lack of work and left the context stopped, in which state a
        // further run() returns immediately. On the first pass the restart has no effect.
        ctx.restart();
        ctx.run();
        EXPECT_EQ(*fetches, 1);
        EXPECT_EQ(map.in_flight_count(), 0u);
        for (const auto& r : received) {
            ASSERT_TRUE(r.completed);
            switch (c.ends) {
                case Ends::with_value:
                    ASSERT_TRUE(r.outcome);
                    EXPECT_EQ(r.outcome->bytes(), bytes_of(url(1)));
                    break;
                case Ends::with_error_value:
                    ASSERT_TRUE(r.outcome);
                    ASSERT_TRUE(r.outcome->is_err());
                    EXPECT_EQ(r.outcome->error()->status, 503);
                    // One error, shared by every waiter.
                    EXPECT_EQ(r.outcome->error(), received[0].outcome->error());
                    break;
                case Ends::with_exception:
                    ASSERT_TRUE(r.error);
                    EXPECT_EQ(rethrown_message(r.error), "fetch failed: " + url(1));
                    EXPECT_EQ(r.error, received[0].error);  // the same exception object
                    break;
            }
        }

        // This call has no gate and ends with a value whatever the case was, so the count goes
        // from 1 to 2 only if the earlier end left nothing behind for the URL.
        Received next;
        map.async_get_or_fetch(url(1), factory(url(1)), recorder(next, ctx.get_executor()));
        ctx.restart();
        ctx.run();
        ASSERT_TRUE(next.outcome);
        EXPECT_EQ(next.outcome->bytes(), bytes_of(url(1)));
        EXPECT_EQ(*fetches, 2);
        EXPECT_EQ(map.in_flight_count(), 0u);
    }
}

TEST_F(AsioMap, ACallerCancelledMidWaitLeavesAloneAndTheOthersGetTheOutcome) {
    auto g = gate();
    net::cancellation_signal cancel;
    Received received[3];
    // The caller to be cancelled is the first one, whose call started the fetch. Its leaving shows
    // that the fetch does not belong to the caller that began it.
    map.async_get_or_fetch(
        url(2), factory(url(2), g),
        net::bind_cancellation_slot(cancel.slot(), recorder(received[0], ctx.get_executor())));
    for (int i = 1; i < 3; ++i) {
        map.async_get_or_fetch(url(2), factory(url(2), g),
                               recorder(received[i], ctx.get_executor()));
    }
    ctx.poll();
    cancel.emit(net::cancellation_type::terminal);
    // The abort has to be delivered by the context like any other completion, which is why
    // on_own_executor is checked for it too.
    ctx.poll();
    ASSERT_TRUE(received[0].completed);
    ASSERT_TRUE(received[0].error);
    // Only a system_error is caught here, so an exception of another type leaves the test body and
    // fails the test.
    try {
        std::rethrow_exception(received[0].error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), net::error::operation_aborted);
    }
    EXPECT_TRUE(received[0].on_own_executor);
    EXPECT_FALSE(received[1].completed);
    EXPECT_FALSE(received[2].completed);
    EXPECT_EQ(received[0].completions, 1);
    EXPECT_EQ(map.in_flight_count(), 1u);

    cancel.emit(net::cancellation_type::terminal);  // a second signal finds nobody to cancel
    g->open();
    ctx.run();
    EXPECT_EQ(received[0].completions, 1);  // cancelled once, never completed again
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(received[i].completions, 1);
        ASSERT_TRUE(received[i].outcome);
        EXPECT_EQ(received[i].outcome->bytes(), bytes_of(url(2)));
    }
    EXPECT_EQ(*fetches, 1);
    EXPECT_EQ(map.in_flight_count(), 0u);
}

// The caller's cancellation, on its own thread, races the fetch's end on the map's thread: the
// caller completes exactly once, with one or the other, and the other caller gets the outcome.
TEST(AsioMapThreads, ACancellationRacingTheFetchsEndCompletesTheCallerExactlyOnce) {
    int aborted = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto fetches = std::make_shared<std::atomic<int>>(0);
        net::io_context fetch_ctx;
        net::io_context caller_ctx;
        Map map(fetch_ctx.get_executor());
        auto g = std::make_shared<Gate>(fetch_ctx.get_executor());
        net::cancellation_signal cancel;
        Received racer, other;
        auto caller_ex = caller_ctx.get_executor();
        map.async_get_or_fetch(
            url(20), CountedFetch{fetches, g, url(20)},
            net::bind_cancellation_slot(cancel.slot(),
                                        net::bind_executor(caller_ex, recorder(racer, caller_ex))));
        map.async_get_or_fetch(url(20), CountedFetch{fetches, g, url(20)},
                               recorder(other, fetch_ctx.get_executor()));
        fetch_ctx.poll();  // the fetch waits at its gate
        // Each side waits for the other to be ready, then acts: the emit on the caller's thread,
        // the fetch's end on the map's, as close together as the two threads allow.
        std::atomic<int> ready = 0;
        // Spins instead of blocking, so that both threads leave within moments of each other. It
        // needs the two contexts on separate threads: run one after the other on a single thread,
        // the first would spin for ever.
        auto rendezvous = [&ready] {
            ++ready;
            while (ready.load() < 2) {
            }
        };
        net::post(caller_ctx, [&] {
            rendezvous();
            cancel.emit(net::cancellation_type::terminal);
        });
        net::post(fetch_ctx, [&] {
            rendezvous();
            g->open();
        });
        std::thread caller_thread([&] { caller_ctx.run(); });
        fetch_ctx.run();
        caller_thread.join();

        EXPECT_EQ(racer.completions, 1);
        EXPECT_TRUE(racer.on_own_executor);
        // Either winner is acceptable. What must hold is that there was one completion, and that
        // an error, if one came, is the abort and nothing else.
        if (racer.error) {
            ++aborted;
            try {
                std::rethrow_exception(racer.error);
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), net::error::operation_aborted);
            }
        } else {
            ASSERT_TRUE(racer.outcome);
            EXPECT_EQ(racer.outcome->bytes(), bytes_of(url(20)));
        }
        EXPECT_EQ(other.completions, 1);
        ASSERT_TRUE(other.outcome);
        EXPECT_EQ(other.outcome->bytes(), bytes_of(url(20)));
        EXPECT_EQ(*fetches, 1);
        EXPECT_EQ(map.in_flight_count(), 0u);
    }
    RecordProperty("aborted_rounds", aborted);  // how the race fell, for the curious
}

// A caller that races the map against an expired timer with `||` loses to the timer and leaves;
// with every caller gone the fetch still runs, and a later caller joins it.
net::awaitable<void> race_with_expired_timer(Map& map, CountedFetch factory, int& winner) {
    using namespace net::experimental::awaitable_operators;
    // An expiry in the distant past makes the wait complete at its first chance, while the fetch
    // is held at its gate, so the timer wins without any real delay.
    net::steady_timer expired(co_await net::this_coro::executor,
                              net::steady_timer::time_point::min());
    const std::string target = factory.url;  // not read from the factory being moved in
    auto get = map.async_get_or_fetch(target, std::move(factory), net::use_awaitable);
    auto timeout = expired.async_wait(net::use_awaitable);
    // Neither operation has begun until here, since use_awaitable only prepares them. The operator
    // starts both, cancels the one that has not finished, and returns a variant whose index names
    // the winner: 0 for the map's call, 1 for the timer.
    auto first = co_await (std::move(get) || std::move(timeout));
    winner = static_cast<int>(first.index());
}

TEST_F(AsioMap, WhenEveryCallerLeavesTheFetchRunsToItsEndForLaterCallers) {
    auto g = gate();
    int winner = -1;
    net::co_spawn(ctx, race_with_expired_timer(map, factory(url(3), g), winner), net::detached);
    ctx.poll();
    EXPECT_EQ(winner, 1);  // the timer
    EXPECT_EQ(*fetches, 1);
    EXPECT_EQ(map.in_flight_count(), 1u);  // the fetch runs on, unwatched

    Received later;
    // Uses the same gate, still closed, but the factory should not be invoked at all: the count
    // stays at 1 because this call joins the fetch its first caller left.
    map.async_get_or_fetch(url(3), factory(url(3), g), recorder(later, ctx.get_executor()));
    g->open();
    ctx.run();
    ASSERT_TRUE(later.outcome);
    EXPECT_EQ(later.outcome->bytes(), bytes_of(url(3)));
    EXPECT_EQ(*fetches, 1);
    EXPECT_EQ(map.in_flight_count(), 0u);
}

// The call operator is an ordinary function without co_await or co_return, so it throws while the
// map is invoking it. An exception from inside a running fetch goes to the waiters instead and
// leaves the map usable.
struct ThrowingFactory {
    net::awaitable<Result> operator()() && { throw std::runtime_error("factory failed"); }
};

TEST_F(AsioMap, AFactoryThatThrowsPoisonsTheMapWhileFetchesInFlightStillEnd) {
    auto g = gate();
    Received in_flight, thrown, later;
    // Started before the throw, so it is expected to deliver its value even though the map is
    // poisoned while it waits.
    map.async_get_or_fetch(url(4), factory(url(4), g), recorder(in_flight, ctx.get_executor()));
    map.async_get_or_fetch(url(5), ThrowingFactory{}, recorder(thrown, ctx.get_executor()));
    EXPECT_FALSE(thrown.completed);  // never inside the initiating call
    // A URL no one has asked for, with a factory that would succeed: only the poisoning can be the
    // reason for the error this call receives.
    map.async_get_or_fetch(url(6), factory(url(6)), recorder(later, ctx.get_executor()));
    g->open();
    ctx.run();

    ASSERT_TRUE(thrown.error);
    EXPECT_EQ(rethrown_message(thrown.error), "factory failed");
    ASSERT_TRUE(later.error);
    EXPECT_EQ(rethrown_message(later.error), "inflight map mutex poisoned");
    EXPECT_THROW(map.in_flight_count(), inflight::PoisonedError);
    ASSERT_TRUE(in_flight.outcome);
    EXPECT_EQ(in_flight.outcome->bytes(), bytes_of(url(4)));
    EXPECT_EQ(*fetches, 1);  // the call after the poisoning started nothing
}

// A factory that calls back into the map that is invoking it: both calls are refused, and since
// the factory itself does not throw, the map is not poisoned.
struct ReentrantFactory {
    ReentrantFactory(Map* m, CountedFetch i, CountedFetch f, bool* refused, Received* received,
                     net::io_context::executor_type executor)
        : map(m),
          inner(std::move(i)),
          fetch(std::move(f)),
          count_refused(refused),
          inner_received(received),
          own(std::move(executor)) {}
    Map* map;
    CountedFetch inner;
    CountedFetch fetch;
    bool* count_refused;
    Received* inner_received;
    net::io_context::executor_type own;

    net::awaitable<Result> operator()() && {
        try {
            (void)map->in_flight_count();
        } catch (const inflight::ReentrantCallError&) {
            *count_refused = true;
        }
        // The count above is refused by an exception, but this refusal is expected through the
        // handler. Were it thrown here, it would leave the factory and poison the map, which the
        // end of the test rules out.
        map->async_get_or_fetch(inner.url, std::move(inner), recorder(*inner_received, own));
        // The outer call still gets a real fetch from the second factory. The counter ends at 1
        // because the inner factory is never invoked.
        return std::move(fetch)();
    }
};

TEST_F(AsioMap, AFactoryCallingBackIntoItsMapIsRefused) {
    bool count_refused = false;
    Received inner, outer;
    map.async_get_or_fetch(url(7),
                           ReentrantFactory{&map, factory(url(8)), factory(url(7)), &count_refused,
                                            &inner, ctx.get_executor()},
                           recorder(outer, ctx.get_executor()));
    ctx.run();
    EXPECT_TRUE(count_refused);
    ASSERT_TRUE(inner.error);
    EXPECT_THROW(std::rethrow_exception(inner.error), inflight::ReentrantCallError);
    ASSERT_TRUE(outer.outcome);
    EXPECT_EQ(outer.outcome->bytes(), bytes_of(url(7)));
    EXPECT_EQ(*fetches, 1);
    EXPECT_EQ(map.in_flight_count(), 0u);  // not poisoned
}

TEST_F(AsioMap, UseFutureAndDeferredTokensReceiveTheOutcome) {
    auto g = gate();
    std::future<Outcome> future =
        map.async_get_or_fetch(url(9), factory(url(9), g), net::use_future);
    auto deferred = map.async_get_or_fetch(url(9), factory(url(9), g), net::deferred);
    ctx.poll();
    EXPECT_EQ(map.in_flight_count(), 1u);  // the deferred call has not reached the map
    Received joined;
    // Invoking the deferred operation is what makes the call. The gate is still closed, so it
    // joins the fetch that the future is waiting for.
    std::move(deferred)(recorder(joined, ctx.get_executor()));
    g->open();
    ctx.run();
    // Taken only after run(): the context runs on this same thread, so an earlier get() would
    // block it and the fetch could not end.
    EXPECT_EQ(future.get().bytes(), bytes_of(url(9)));
    ASSERT_TRUE(joined.outcome);
    EXPECT_EQ(joined.outcome->bytes(), bytes_of(url(9)));
    EXPECT_EQ(*fetches, 1);

    // A deferred call never initiated invokes no factory.
    auto unused = map.async_get_or_fetch(url(10), factory(url(10)), net::deferred);
    ctx.restart();
    ctx.run();
    EXPECT_EQ(*fetches, 1);
}

TEST_F(AsioMap, UseFutureDeliversAFetchsExceptionToGet) {
    std::future<Outcome> future = map.async_get_or_fetch(
        url(11), factory(url(11), nullptr, Ends::with_exception), net::use_future);
    ctx.run();
    EXPECT_THROW(future.get(), std::runtime_error);
}

// A value type of the caller's choosing, without a default constructor, in place of bytes.
struct Page {
    explicit Page(std::string b) : body(std::move(b)) {}
    std::string body;
};
using PageMap = inflight::asio::InflightMap<HttpError, Page>;
using PageOutcome = inflight::FetchOutcome<HttpError, Page>;

// The gate must not be null here, unlike in counted_fetch(): it is awaited without a check, in the
// failing case as well.
net::awaitable<inflight::FetchResult<HttpError, Page>> page_fetch(std::shared_ptr<Gate> gate,
                                                                  bool fails) {
    co_await gate->wait();
    if (fails) throw std::runtime_error("page failed");
    co_return Page("<html>");
}

struct PageFactory {
    PageFactory(std::shared_ptr<Gate> g, bool f) : gate(std::move(g)), fails(f) {}
    std::shared_ptr<Gate> gate;
    bool fails = false;
    net::awaitable<inflight::FetchResult<HttpError, Page>> operator()() && {
        return page_fetch(std::move(gate), fails);
    }
};

TEST_F(AsioMap, AValueTypeOfTheCallersChoiceReachesEveryWaiter) {
    PageMap pages(ctx.get_executor());
    // Both rounds use one map and one key, so the round that ends with a value must leave nothing
    // in the way of the one that throws.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        auto g = gate();
        std::vector<std::string> bodies;
        std::vector<std::exception_ptr> errors;
        for (int i = 0; i < 2; ++i) {
            pages.async_get_or_fetch("p", PageFactory{g, fails},
                                     [&](std::exception_ptr error, PageOutcome outcome) {
                                         // The handler is given an outcome in either case, and its
                                         // value is read only when no exception came with it.
                                         if (error) {
                                             errors.push_back(error);
                                         } else {
                                             bodies.push_back(outcome.value().body);
                                         }
                                     });
        }
        g->open();
        ctx.restart();
        ctx.run();
        if (fails) {
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(rethrown_message(errors[1]), "page failed");
        } else {
            EXPECT_EQ(bodies, (std::vector<std::string>{"<html>", "<html>"}));
        }
        EXPECT_EQ(pages.in_flight_count(), 0u);
    }
}

TEST_F(AsioMap, EachCallerSeesItsRoleAndTheMapCountsItsCallsAndForgets) {
    auto first_gate = gate();
    std::vector<Received> first(3);
    for (Received& r : first) {
        map.async_get_or_fetch(url(20), factory(url(20), first_gate),
                               recorder(r, ctx.get_executor()));
    }
    ctx.poll();
    // Removes the entry while its fetch still waits at the gate. The three callers stay attached
    // to that fetch and must receive its value later.
    map.forget(url(20));
    EXPECT_EQ(map.in_flight_count(), 0u);
    // A fresh fetch for the URL; the forgotten one's end leaves it alone.
    auto second_gate = gate();
    Received second;
    // Ends with an error so that the two fetches for the same URL can be told apart by what their
    // callers receive.
    map.async_get_or_fetch(url(20), factory(url(20), second_gate, Ends::with_error_value),
                           recorder(second, ctx.get_executor()));
    first_gate->open();
    ctx.poll();
    // The forgotten fetch has ended by now. Had it removed the entry by URL alone, it would have
    // taken away the second fetch's entry and this would be 0.
    EXPECT_EQ(map.in_flight_count(), 1u);
    second_gate->open();
    ctx.run();
    std::vector<inflight::Role> roles;
    for (const Received& r : first) {
        ASSERT_TRUE(r.outcome);
        EXPECT_EQ(r.outcome->bytes(), bytes_of(url(20)));
        roles.push_back(r.outcome->role());
    }
    EXPECT_EQ(roles, (std::vector<inflight::Role>{inflight::Role::started, inflight::Role::joined,
                                                  inflight::Role::joined}));
    ASSERT_TRUE(second.outcome);
    EXPECT_TRUE(second.outcome->is_err());
    EXPECT_EQ(second.outcome->role(), inflight::Role::started);
    EXPECT_EQ(*fetches, 2);
    EXPECT_EQ(map.in_flight_count(), 0u);
    const inflight::MapStats stats = map.stats();
    // Three calls before forget() and one after make 4. The first and the last started a fetch,
    // the two between them joined. The peak is 1 because the forgotten entry was gone before the
    // second one was added.
    EXPECT_EQ(stats.calls, 4u);
    EXPECT_EQ(stats.fetches_started, 2u);
    EXPECT_EQ(stats.joins, 2u);
    EXPECT_EQ(stats.forgotten, 1u);
    EXPECT_EQ(stats.ended_with_error, 1u);
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.peak_entries, 1u);
}

// A value whose copy throws while the map's `fail_copies` is set.
struct Fragile {
    explicit Fragile(int v) : value(v) {}
    Fragile(const Fragile& other) : value(other.value) {
        // Each failing copy uses up one unit, so a setting of 1 makes the next copy throw and lets
        // those after it succeed.
        if (fail_copies > 0) {
            --fail_copies;
            throw std::runtime_error("copy failed");
        }
    }
    // Moves never throw and leave fail_copies alone, so only real copies are affected. Assignment
    // is deleted, which leaves construction as the one way to pass a value on.
    Fragile(Fragile&&) noexcept = default;
    Fragile& operator=(const Fragile&) = delete;
    Fragile& operator=(Fragile&&) = delete;

    int value;
    static inline int fail_copies = 0;  // touched on the io_context's one thread
};
using FragileMap = inflight::asio::InflightMap<HttpError, Fragile>;

net::awaitable<inflight::FetchResult<HttpError, Fragile>> fragile_fetch(std::shared_ptr<Gate> g) {
    co_await g->wait();
    co_return Fragile(7);
}

struct FragileFactory {
    explicit FragileFactory(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    std::shared_ptr<Gate> gate;
    net::awaitable<inflight::FetchResult<HttpError, Fragile>> operator()() && {
        return fragile_fetch(std::move(gate));
    }
};

TEST_F(AsioMap, AWaiterWhoseCopyThrowsGetsThatExceptionAndEveryOtherWaiterItsValue) {
    FragileMap fragile(ctx.get_executor());
    auto g = gate();
    std::vector<std::future<inflight::FetchOutcome<HttpError, Fragile>>> futures;
    for (int i = 0; i < 4; ++i) {
        futures.push_back(fragile.async_get_or_fetch("f", FragileFactory(g), net::use_future));
    }
    ctx.poll();
    // Set once the fetch is waiting at its gate, so that nothing before the hand-out can use up
    // the one failure.
    Fragile::fail_copies = 1;  // the first waiter's copy fails; the last one takes the value
    g->open();
    ctx.run();
    // Cleared before the futures are read, so that a copy made while reading cannot throw. The
    // member is static and would otherwise keep its setting beyond this test.
    Fragile::fail_copies = 0;
    std::vector<std::string> received;
    for (auto& future : futures) {
        try {
            received.push_back(std::to_string(future.get().value().value));
        } catch (const std::exception& e) {
            received.push_back(e.what());
        }
    }
    // The futures are in call order, so the failure must fall to the first caller alone.
    EXPECT_EQ(received, (std::vector<std::string>{"copy failed", "7", "7", "7"}));
    EXPECT_EQ(fragile.in_flight_count(), 0u);
}

TEST(AsioMapLifetime, WaitersElsewhereReceiveComputationLostWhenTheFetchsExecutorShutsDown) {
    auto fetches = std::make_shared<std::atomic<int>>(0);
    net::io_context callers_ctx;
    Received received;
    // Optional so that the map can be built from the inner context's executor and still be there
    // to question after that context is gone.
    std::optional<Map> map;
    {
        net::io_context fetch_ctx;
        map.emplace(fetch_ctx.get_executor());
        // This pointer goes before the context does, but the suspended fetch holds a reference of
        // its own, so the gate lasts until the context destroys the fetch.
        auto g = std::make_shared<Gate>(fetch_ctx.get_executor());
        map->async_get_or_fetch(
            url(12), CountedFetch{fetches, g, url(12)},
            net::bind_executor(callers_ctx, recorder(received, callers_ctx.get_executor())));
        fetch_ctx.poll();  // the fetch waits at its gate, which never opens
        EXPECT_EQ(*fetches, 1);
    }  // the fetch's io_context goes, and destroys the fetch unfinished
    // The caller's context was not run while the fetch's was destroyed. The loss must therefore
    // have been queued on it, and is delivered now.
    callers_ctx.run();
    ASSERT_TRUE(received.error);
    EXPECT_THROW(std::rethrow_exception(received.error), inflight::combinators::ComputationLost);
    EXPECT_TRUE(received.on_own_executor);
    EXPECT_EQ(map->in_flight_count(), 0u);  // the next call would start afresh
}

TEST(AsioMapLifetime, AMapDestroyedWhileItsFetchRunsStillDeliversTheOutcome) {
    auto fetches = std::make_shared<std::atomic<int>>(0);
    net::io_context ctx;
    auto g = std::make_shared<Gate>(ctx.get_executor());
    Received received[2];
    {
        Map map(ctx.get_executor());
        for (auto& r : received) {
            map.async_get_or_fetch(url(13), CountedFetch{fetches, g, url(13)},
                                   recorder(r, ctx.get_executor()));
        }
        // Brings the fetch to its gate while the map still exists; the map is then destroyed with
        // two callers waiting.
        ctx.poll();
    }
    g->open();
    // Both callers must still be served, so the running fetch and its waiters may not depend on
    // the map object.
    ctx.run();
    for (const auto& r : received) {
        ASSERT_TRUE(r.outcome);
        EXPECT_EQ(r.outcome->bytes(), bytes_of(url(13)));
    }
    EXPECT_EQ(*fetches, 1);
}

}  // namespace
