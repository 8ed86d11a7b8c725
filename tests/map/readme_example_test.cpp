// The map as the README shows it, compiled and run, so that the example stays true.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace {

using namespace inflight;
using namespace std::chrono_literals;

struct HttpError {
    int status;
};

int downloads = 0;

runtime::Task<FetchResult<HttpError>> download(std::string url) {
    ++downloads;
    co_await runtime::sleep(30ms);  // stands in for real I/O
    if (url.ends_with("/missing")) co_return HttpError{404};
    co_return Bytes{'o', 'k'};
}

struct Download {
    explicit Download(std::string u) : url(std::move(u)) {}
    std::string url;
    runtime::Task<FetchResult<HttpError>> operator()() && { return download(std::move(url)); }
};

runtime::Task<std::string> handle_request(std::shared_ptr<InflightMap<HttpError>> map,
                                          std::string url) {
    FetchOutcome<HttpError> outcome = co_await map->get_or_fetch(url, Download(url));
    if (outcome.is_ok()) co_return std::string(outcome.bytes().begin(), outcome.bytes().end());
    co_return std::to_string(outcome.error()->status);
}

runtime::Task<std::vector<std::string>> three_requests(
    std::shared_ptr<InflightMap<HttpError>> map) {
    std::vector<runtime::JoinHandle<std::string>> handles;
    handles.push_back(runtime::spawn(handle_request(map, "https://example.com/a")));
    handles.push_back(runtime::spawn(handle_request(map, "https://example.com/a")));
    handles.push_back(runtime::spawn(handle_request(map, "https://example.com/missing")));
    std::vector<std::string> answers;
    for (auto& handle : handles) answers.push_back(co_await std::move(handle));
    co_return answers;
}

TEST(ReadmeExample, ConcurrentRequestsForOneUrlShareOneDownload) {
    downloads = 0;  // counts this run only, so that the test can be repeated in one process
    auto map = std::make_shared<InflightMap<HttpError>>();
    auto rt = runtime::Builder::new_current_thread().enable_all().build();
    EXPECT_EQ(rt.block_on(three_requests(map)), (std::vector<std::string>{"ok", "ok", "404"}));
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(map->in_flight_count(), 0u);
}

}  // namespace
