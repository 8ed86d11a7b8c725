// Compiled by CTest only: a lambda that owns a copy of the URL, built in the co_await
// expression. GCC before 13 frees that copy twice, so the Asio map refuses this factory there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "inflight/asio/inflight_map.hpp"

boost::asio::awaitable<inflight::FetchResult<int>> download(std::string url);

boost::asio::awaitable<void> handle(inflight::asio::InflightMap<int>& map, std::string url) {
    (void)co_await map.async_get_or_fetch(
        url, [url] { return download(url); }, boost::asio::use_awaitable);
}
