// Compiled by CTest only: an aggregate factory that owns a copy of the URL, braced in the
// co_await expression. GCC before 13 frees that copy twice, so the Asio map refuses it there.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "inflight/asio/inflight_map.hpp"

boost::asio::awaitable<inflight::FetchResult<int>> download(std::string url);

struct Download {
    std::string url;
    boost::asio::awaitable<inflight::FetchResult<int>> operator()() && {
        return download(std::move(url));
    }
};

boost::asio::awaitable<void> handle(inflight::asio::InflightMap<int>& map, std::string url) {
    (void)co_await map.async_get_or_fetch(url, Download{url}, boost::asio::use_awaitable);
}
