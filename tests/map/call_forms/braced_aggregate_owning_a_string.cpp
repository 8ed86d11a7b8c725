// Compiled by CTest only: a braced aggregate that owns a copy of the URL, built in the co_await
// expression. GCC before 13 frees that copy twice, so the map refuses this factory there.
#include <string>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/task.hpp"

inflight::runtime::Task<inflight::FetchResult<int>> download(std::string url);

struct Download {
    std::string url;
    inflight::runtime::Task<inflight::FetchResult<int>> operator()() && { return download(url); }
};

inflight::runtime::Task<void> handle(inflight::InflightMap<int>& map, std::string url) {
    (void)co_await map.get_or_fetch(url, Download{url});
}
