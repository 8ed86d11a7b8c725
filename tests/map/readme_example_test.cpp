// The map as the README shows it, compiled and run, so that the example stays true.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/left_early.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "inflight/runtime/yield_now.hpp"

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

// This caller alone gives up after 200 ms, or when `stop` is requested (from any thread): it
// leaves with runtime::TimedOut or runtime::Cancelled, and the fetch goes on for the others.
runtime::Task<std::string> impatient_request(std::shared_ptr<InflightMap<HttpError>> map,
                                             std::string url, std::stop_token stop) {
    Download factory{url};
    auto call = map->get_or_fetch(url, std::move(factory)).with_timeout(200ms).with_stop(stop);
    try {
        FetchOutcome<HttpError> outcome = co_await call;
        co_return outcome.role() == Role::started ? "started" : "joined";  // per caller
    } catch (const runtime::TimedOut&) {
        co_return "timed out";
    } catch (const runtime::Cancelled&) {
        co_return "cancelled";
    }
}

runtime::Task<std::vector<std::string>> impatient_requests(
    std::shared_ptr<InflightMap<HttpError>> map, std::stop_source& stop_b) {
    std::vector<runtime::JoinHandle<std::string>> handles;
    handles.push_back(runtime::spawn(impatient_request(map, "https://example.com/a", {})));
    handles.push_back(runtime::spawn(impatient_request(map, "https://example.com/a", {})));
    handles.push_back(
        runtime::spawn(impatient_request(map, "https://example.com/b", stop_b.get_token())));
    co_await runtime::yield_now();  // every request waits now
    stop_b.request_stop();
    std::vector<std::string> answers;
    for (auto& handle : handles) answers.push_back(co_await std::move(handle));
    co_return answers;
}

// The 30 ms download ends well within the 200 ms limit; the cancel comes first on /b.
TEST(ReadmeExample, ACallersOwnCancelLeavesTheOthersAndTheCountsShowItsRole) {
    downloads = 0;
    auto map = std::make_shared<InflightMap<HttpError>>();
    auto rt = runtime::Builder::new_current_thread().enable_all().build();
    std::stop_source stop_b;
    EXPECT_EQ(rt.block_on(impatient_requests(map, stop_b)),
              (std::vector<std::string>{"started", "joined", "cancelled"}));
    const MapStats stats = map->stats();
    EXPECT_EQ(stats.calls, 3u);
    EXPECT_EQ(stats.joins, 1u);
    EXPECT_EQ(stats.left_early, 1u);
    // The cancelled caller's fetch ran on for later callers, and left the map at its end.
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(downloads, 2);
}

}  // namespace
