// Failures of the Asio map that are not the fetch's own: an allocation failing in the table
// work, and a caller whose executor refuses work. Neither may poison the map or drop a caller.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "inflight/asio/inflight_map.hpp"
#include "inflight/map/detail/key_table.hpp"
#include "support/failing_allocation.hpp"

namespace {

namespace net = ::boost::asio;
using inflight::Bytes;
using inflight::test_support::allocations_can_be_failed;
using inflight::test_support::fail_allocation_of;
using inflight::test_support::fail_skip;

struct HttpError {
    int status;
};
using Map = inflight::asio::InflightMap<HttpError>;
using Outcome = inflight::FetchOutcome<HttpError>;
using Result = inflight::FetchResult<HttpError>;

net::awaitable<Result> one_byte() {
    co_return Bytes{1};
}
struct OneByte {
    net::awaitable<Result> operator()() && { return one_byte(); }
};

// What one caller received: "bytes N", the exception's message, or "" while it has not
// completed; and how often it completed.
struct Received {
    std::string text;
    int completions = 0;
};
auto recorder(Received& into) {
    return [&into](std::exception_ptr error, Outcome outcome) {
        ++into.completions;
        if (!error) {
            into.text = "bytes " + std::to_string(outcome.bytes().size());
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            into.text = e.what();
        }
    };
}

// On a miss the URL is copied by the call (outside the lock), then under it for the flight and
// into the table's entry (its node, with the key's bytes after it). Failing either of the latter
// fails that call alone.
TEST(AsioMapFailures, AnAllocationFailingInTheTableWorkFailsThatCallAloneAndPoisonsNothing) {
    if (!allocations_can_be_failed()) GTEST_SKIP() << "the allocation functions are replaced";
    const std::string url(1000, 'u');  // beyond the short-string buffer: each copy allocates
    using Entry =
        inflight::detail::KeyTable<std::shared_ptr<inflight::asio::detail::Flight<Outcome>>>::Node;
    struct Failing {
        std::size_t size;
        int skip;
    };
    for (const Failing failing :
         {Failing{url.size() + 1, 1}, Failing{sizeof(Entry) + url.size(), 0}}) {
        SCOPED_TRACE(failing.size);
        net::io_context io;
        Map map(io.get_executor());
        Received failed, later;
        fail_allocation_of = failing.size;
        fail_skip = failing.skip;
        map.async_get_or_fetch(url, OneByte(), recorder(failed));
        fail_allocation_of = 0;
        io.run();
        EXPECT_EQ(failed.text, "std::bad_alloc");
        EXPECT_EQ(map.in_flight_count(), 0U) << "the table is unchanged, and the map not poisoned";
        map.async_get_or_fetch(url, OneByte(), recorder(later));
        io.restart();
        io.run();
        EXPECT_EQ(later.text, "bytes 1");
    }
}

// An executor on an io_context that refuses the next `refusals` pieces of work it is given.
class RefusingExecutor {
public:
    RefusingExecutor(net::io_context::executor_type inner, std::shared_ptr<int> refusals)
        : inner_(inner), refusals_(std::move(refusals)) {}

    net::execution_context& query(net::execution::context_t) const noexcept {
        return inner_.context();
    }
    static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
        return net::execution::blocking.never;
    }
    RefusingExecutor require(net::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F&& f) const {
        if (*refusals_ > 0) {
            --*refusals_;
            throw std::runtime_error("executor refused the work");
        }
        inner_.execute(std::forward<F>(f));
    }

    bool operator==(const RefusingExecutor&) const noexcept = default;

private:
    net::io_context::executor_type inner_;
    std::shared_ptr<int> refusals_;
};

// A caller whose executor refuses the outcome's work, and then the work of handing over that
// refusal, still has its handler called once, with the refusal; the other caller is served.
TEST(AsioMapFailures, ACallerWhoseExecutorRefusesWorkTwiceIsStillCompletedOnce) {
    net::io_context io;
    Map map(io.get_executor());
    auto refusals = std::make_shared<int>(0);
    Received refused, served;
    map.async_get_or_fetch(
        "/u", OneByte(),
        net::bind_executor(RefusingExecutor(io.get_executor(), refusals), recorder(refused)));
    map.async_get_or_fetch("/u", OneByte(), recorder(served));
    *refusals = 2;  // from the fetch's end on
    io.run();
    EXPECT_EQ(refused.completions, 1) << "the caller was dropped";
    EXPECT_EQ(refused.text, "executor refused the work");
    EXPECT_EQ(served.completions, 1);
    EXPECT_EQ(served.text, "bytes 1");
    EXPECT_EQ(map.in_flight_count(), 0U);
}

}  // namespace
