// Compiled by CTest only: factories that every compiler accepts, built in the co_await
// expression: a class with a constructor, and a lambda that captures a reference.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "inflight/asio/inflight_map.hpp"

boost::asio::awaitable<inflight::FetchResult<int>> download(std::string url);

struct Download {
    explicit Download(std::string u) : url(std::move(u)) {}
    std::string url;
    boost::asio::awaitable<inflight::FetchResult<int>> operator()() && {
        return download(std::move(url));
    }
};

boost::asio::awaitable<void> handle(inflight::asio::InflightMap<int>& map, std::string url) {
    (void)co_await map.async_get_or_fetch(url, Download{url}, boost::asio::use_awaitable);
    (void)co_await map.async_get_or_fetch(
        url, [&url] { return download(url); }, boost::asio::use_awaitable);
}
