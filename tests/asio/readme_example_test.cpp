// The map on Asio as the README shows it, compiled and run, so that the example stays true.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "inflight/asio/inflight_map.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using inflight::Bytes;
using inflight::FetchOutcome;
using inflight::FetchResult;

struct HttpError {
    int status;
};

int downloads = 0;

// The fetch: an Asio coroutine that yields the bytes or an error value.
net::awaitable<FetchResult<HttpError>> download(std::string url) {
    ++downloads;
    net::steady_timer io(co_await net::this_coro::executor, 30ms);  // stands in for real I/O
    co_await io.async_wait(net::use_awaitable);
    if (url.ends_with("/missing")) co_return HttpError{404};
    co_return Bytes{'o', 'k'};
}

// A factory starts a fetch; the map invokes it only when no fetch for the URL is in flight.
struct Download {
    explicit Download(std::string u) : url(std::move(u)) {}  // GCC 12 needs the constructor
    std::string url;
    net::awaitable<FetchResult<HttpError>> operator()() && { return download(std::move(url)); }
};

using Map = inflight::asio::InflightMap<HttpError>;

std::string answer(const FetchOutcome<HttpError>& outcome) {
    if (outcome.is_ok()) return std::string(outcome.bytes().begin(), outcome.bytes().end());
    return std::to_string(outcome.error()->status);
}

// From a coroutine.
net::awaitable<void> handle_request(Map& map, std::string url, std::vector<std::string>& answers) {
    Download factory{url};  // name it, then move it in
    FetchOutcome<HttpError> outcome =
        co_await map.async_get_or_fetch(url, std::move(factory), net::use_awaitable);
    answers.push_back(answer(outcome));
}

TEST(AsioReadmeExample, ACoroutineAndACallbackForOneUrlShareOneDownload) {
    downloads = 0;  // counts this run only, so that the test can be repeated in one process
    std::vector<std::string> answers;

    net::io_context io;
    Map map(io.get_executor());  // fetches run on io
    net::co_spawn(io, handle_request(map, "https://example.com/a", answers), net::detached);
    // From a plain callback: it runs on its associated executor (here the map's).
    map.async_get_or_fetch("https://example.com/a", Download{"https://example.com/a"},
                           [&](std::exception_ptr error, FetchOutcome<HttpError> outcome) {
                               answers.push_back(error ? "exception" : answer(outcome));
                           });
    map.async_get_or_fetch("https://example.com/missing", Download{"https://example.com/missing"},
                           [&](std::exception_ptr error, FetchOutcome<HttpError> outcome) {
                               answers.push_back(error ? "exception" : answer(outcome));
                           });
    io.run();

    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"404", "ok", "ok"}));
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(map.in_flight_count(), 0u);
}

}  // namespace
