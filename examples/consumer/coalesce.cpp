// 1,000 callers ask for 10 URLs at the same time; the map runs one fetch per URL and hands every
// caller its URL's bytes. Exits with status 0 exactly when 10 fetches ran and every caller was
// served.
#include <chrono>
#include <cstddef>
#include <cstdio>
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

struct FetchError {
    std::string reason;
};
using Map = InflightMap<FetchError>;

// The fetch: counts itself, waits as a download would, and yields the URL as its bytes.
runtime::Task<FetchResult<FetchError>> fetch(std::string url,
                                             std::shared_ptr<std::size_t> fetches) {
    ++*fetches;
    co_await runtime::sleep(10ms);
    co_return Bytes(url.begin(), url.end());
}

// The factory: the map invokes it only when no fetch for its URL is in flight.
struct Fetch {
    std::string url;
    std::shared_ptr<std::size_t> fetches;
    runtime::Task<FetchResult<FetchError>> operator()() && {
        return fetch(std::move(url), std::move(fetches));
    }
};

// One caller; true when it received its URL's bytes.
runtime::Task<bool> call(std::shared_ptr<Map> map, std::string url,
                         std::shared_ptr<std::size_t> fetches) {
    // Built in a named variable and moved in: GCC 12 destroys twice a temporary created inside a
    // co_await expression.
    Fetch factory{url, std::move(fetches)};
    FetchOutcome<FetchError> outcome = co_await map->get_or_fetch(url, std::move(factory));
    co_return outcome.is_ok() && outcome.bytes() == Bytes(url.begin(), url.end());
}

// Spawns every caller before any fetch can finish, then counts the callers that were served.
runtime::Task<std::size_t> serve(std::size_t callers, std::size_t urls,
                                 std::shared_ptr<std::size_t> fetches) {
    auto map = std::make_shared<Map>();
    std::vector<runtime::JoinHandle<bool>> handles;
    handles.reserve(callers);
    for (std::size_t i = 0; i < callers; ++i) {
        std::string url = "https://example.com/item/" + std::to_string(i % urls);
        handles.push_back(runtime::spawn(call(map, std::move(url), fetches)));
    }
    std::size_t served = 0;
    for (auto& handle : handles) {
        if (co_await std::move(handle)) ++served;
    }
    co_return served;
}

}  // namespace

int main() {
    const std::size_t callers = 1000;
    const std::size_t urls = 10;
    auto fetches = std::make_shared<std::size_t>(0);
    auto rt = runtime::Builder::new_current_thread().enable_all().build();
    const std::size_t served = rt.block_on(serve(callers, urls, fetches));
    std::printf("%zu callers over %zu URLs: %zu fetches, %zu served\n", callers, urls, *fetches,
                served);
    return *fetches == urls && served == callers ? 0 : 1;
}
