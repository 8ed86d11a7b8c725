// The shared behaviour cases on the Asio map.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "behaviour/behaviour_cases.hpp"
#include "inflight/asio/inflight_map.hpp"

namespace inflight::behaviour {
namespace {

namespace net = ::boost::asio;

// Every call of a round is made before the io_context runs; a fetch starts only once the call
// that started it has returned, so the round's other calls have joined it by then.
class AsioDriver final : public Driver {
public:
    std::vector<std::string> run(const Round& round) override {
        // Sized before the first call, so a handler can write its own slot by index and results
        // keep call order whatever order the fetches finish in.
        std::vector<std::string> results(round.size());
        for (std::size_t i = 0; i < round.size(); ++i) {
            map_.async_get_or_fetch(
                round[i].url, Factory(&round[i]),
                [&results, i](std::exception_ptr error, FetchOutcome<Error> outcome) {
                    // A set error means the fetch threw, and the outcome is then left unread; an
                    // error value arrives with a null error, through describe(outcome).
                    if (!error) {
                        results[i] = describe(outcome);
                        return;
                    }
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        results[i] = describe(e);
                    }
                });
        }
        // A run() that ends for want of work leaves the io_context stopped. Without restart(), the
        // second round on the same driver would return at once with empty results.
        io_.restart();
        // Blocks until no work is left, which keeps results and round alive for the handlers and
        // factories that point into them.
        io_.run();
        return results;
    }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }
    MapStats stats() override { return map_.stats(); }

private:
    // Takes a pointer so that the suspended coroutine's frame holds no copy of the Call. An
    // exception from result_of leaves through the awaitable.
    static net::awaitable<FetchResult<Error>> fetch(const Call* call) {
        co_return result_of(*call);
    }
    struct Factory {
        explicit Factory(const Call* c) : call(c) {}
        const Call* call;
        net::awaitable<FetchResult<Error>> operator()() && { return fetch(call); }
    };

    net::io_context io_;
    // Declared after io_ because its initializer needs io_'s executor; it is also destroyed before
    // io_.
    asio::InflightMap<Error> map_{io_.get_executor()};
};

TEST(Behaviour, TheAsioMapPassesEveryCase) {
    check_every_case([] { return std::make_unique<AsioDriver>(); });
}

// The Asio map for the limit cases. A deadline is Asio's own: a timer that emits a cancellation
// into the caller's slot. Every call is made before the io_context runs, as above.
class AsioLimitDriver final : public LimitDriver {
public:
    std::vector<std::string> run(const Round& round) override {
        std::vector<std::string> results(round.size());
        // Held by pointer because the wait handler and the bound slot refer to a signal while the
        // vectors grow. Both vectors outlive io_.run().
        std::vector<std::unique_ptr<net::steady_timer>> timers;
        std::vector<std::unique_ptr<net::cancellation_signal>> signals;
        for (std::size_t i = 0; i < round.size(); ++i) {
            const Call& call = round[i];
            auto handler = [&results, i](std::exception_ptr error, FetchOutcome<Error> outcome) {
                if (!error) {
                    results[i] = describe(outcome);
                    return;
                }
                try {
                    std::rethrow_exception(error);
                } catch (const boost::system::system_error& e) {
                    // system_error derives from std::exception, so this clause must come first, or
                    // a cancelled wait would read as "exception ..." instead of "timed out".
                    results[i] = e.code() == net::error::operation_aborted ? timed_out : e.what();
                } catch (const std::exception& e) {
                    results[i] = describe(e);
                }
            };
            // Zero means no deadline; a timer set to zero would expire at once and cancel the
            // call.
            if (call.deadline.count() == 0) {
                map_.async_get_or_fetch(call.url, Factory(this, &call), handler);
                continue;
            }
            signals.push_back(std::make_unique<net::cancellation_signal>());
            timers.push_back(std::make_unique<net::steady_timer>(io_, call.deadline));
            net::cancellation_signal& signal = *signals.back();
            timers.back()->async_wait([&signal](boost::system::error_code ec) {
                // A nonzero ec means the timer wait itself was cancelled, so no deadline has
                // passed.
                if (!ec) signal.emit(net::cancellation_type::terminal);
            });
            // The slot belongs to this call's handler alone. With a 500 ms fetch and a joiner's 30
            // ms deadline, the joiner ends as "timed out" while the starter and the other joiner
            // still get "bytes a".
            map_.async_get_or_fetch(call.url, Factory(this, &call),
                                    net::bind_cancellation_slot(signal.slot(), handler));
        }
        io_.restart();
        // Pending deadline timers count as work too, so this also waits for a deadline whose call
        // has already finished.
        io_.run();
        return results;
    }
    std::size_t factories_run() override { return factories_; }
    // Makes the shared check expect PoisonedError from in_flight_count() after a round with a
    // throwing factory.
    bool factory_poisons() const override { return true; }
    // Makes the shared check skip rounds that contain Ends::lost.
    bool can_lose() const override { return false; }
    std::size_t in_flight_count() override { return map_.in_flight_count(); }

private:
    static net::awaitable<FetchResult<Error>> fetch(const Call* call) {
        // The duration counts from the moment the fetch first runs, on the executor that runs it.
        net::steady_timer lasting(co_await net::this_coro::executor, call->lasts);
        co_await lasting.async_wait(net::use_awaitable);
        co_return result_of(*call);
    }
    struct Factory {
        Factory(AsioLimitDriver* d, const Call* c) : driver(d), call(c) {}
        AsioLimitDriver* driver;
        const Call* call;
        net::awaitable<FetchResult<Error>> operator()() && {
            // Counted before the throw, so a factory that fails is included: the "refused" case
            // expects one.
            ++driver->factories_;
            // This operator is a plain function, not a coroutine, so the exception reaches the map
            // during the invocation, before an awaitable exists.
            if (call->ends == Ends::factory_throws) throw std::runtime_error(call->payload);
            return fetch(call);
        }
    };

    net::io_context io_;
    asio::InflightMap<Error> map_{io_.get_executor()};
    std::size_t factories_ = 0;  // touched on the io_context's one thread
};

TEST(Behaviour, TheAsioMapPassesEveryLimitCase) {
    check_every_limit_case([] { return std::make_unique<AsioLimitDriver>(); });
}

}  // namespace
}  // namespace inflight::behaviour
