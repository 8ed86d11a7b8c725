// A program that uses inflight's Asio adapter as another project would: 1,000 callers on two
// threads ask for 10 URLs at once; exactly 10 fetches must run, and every caller must be served.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "inflight/asio/inflight_map.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using inflight::Bytes;
using inflight::FetchOutcome;
using inflight::FetchResult;

struct FetchError {
    std::string reason;
};
using Map = inflight::asio::InflightMap<FetchError>;

std::atomic<std::size_t> fetches{0};
std::atomic<std::size_t> served{0};

// The fetch: counts itself, waits as a download would, and yields the URL as its bytes.
net::awaitable<FetchResult<FetchError>> fetch(std::string url) {
    ++fetches;
    net::steady_timer download(co_await net::this_coro::executor, 20ms);
    co_await download.async_wait(net::use_awaitable);
    co_return Bytes(url.begin(), url.end());
}

// The factory: the map invokes it only when no fetch for its URL is in flight.
struct Fetch {
    explicit Fetch(std::string target) : url(std::move(target)) {}
    std::string url;
    net::awaitable<FetchResult<FetchError>> operator()() && { return fetch(std::move(url)); }
};

// One caller, from an Asio coroutine.
net::awaitable<void> call(Map& map, std::string url) {
    Fetch factory(url);
    FetchOutcome<FetchError> outcome =
        co_await map.async_get_or_fetch(url, std::move(factory), net::use_awaitable);
    if (outcome.is_ok() && outcome.bytes() == Bytes(url.begin(), url.end())) ++served;
}

}  // namespace

int main() {
    const std::size_t callers = 1000;
    const std::size_t urls = 10;
    net::io_context io;
    Map map(io.get_executor());
    for (std::size_t i = 0; i < callers; ++i) {
        net::co_spawn(io, call(map, "https://example.com/item/" + std::to_string(i % urls)),
                      net::detached);
    }
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    std::printf("%zu callers over %zu URLs on two threads: %zu fetches, %zu served\n", callers,
                urls, fetches.load(), served.load());
    return fetches == urls && served == callers ? 0 : 1;
}
