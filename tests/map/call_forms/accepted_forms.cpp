// Compiled by CTest only: the forms that every compiler accepts, with the same command as the
// refused ones, so that a refusal is known to come from the map and not from the command.
#include <string>
#include <utility>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/task.hpp"

inflight::runtime::Task<inflight::FetchResult<int>> download(std::string url);

struct Download {
    explicit Download(std::string u) : url(std::move(u)) {}
    std::string url;
    inflight::runtime::Task<inflight::FetchResult<int>> operator()() && { return download(url); }
};

inflight::runtime::Task<void> handle(inflight::InflightMap<int>& map, std::string url) {
    (void)co_await map.get_or_fetch(url, Download(url));
    (void)co_await map.get_or_fetch(url, [&url] { return download(url); });
}
