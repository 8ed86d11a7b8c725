// The map for plain threads, used from another project: eight threads ask for one URL at once,
// one of them runs the fetch, the others block until it ends and receive its bytes; then the same
// with a map keyed by an integer (a user id) whose fetch yields a string.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "inflight/threads/inflight_map.hpp"

namespace {

struct FetchError {
    std::string reason;
};
using Map = inflight::threads::InflightMap<FetchError>;
using Names = inflight::threads::InflightMap<FetchError, std::string, std::uint64_t>;

std::atomic<std::size_t> fetches{0};
std::atomic<std::size_t> served{0};

// The fetch, run on the calling thread: takes its time, as a download would, until every caller
// has reached the map (which counts each call's look-up), then yields the URL as its bytes.
inflight::FetchResult<FetchError> fetch(Map& map, const std::string& url, std::size_t callers) {
    ++fetches;
    while (map.stats().calls < callers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inflight::Bytes(url.begin(), url.end());
}

// Eight threads ask for one user's name; true when one fetch served them all.
bool names_by_user_id(std::size_t callers) {
    Names names;
    std::atomic<std::size_t> looked_up{0};
    std::atomic<std::size_t> named{0};
    const std::uint64_t user = 42;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            const inflight::FetchOutcome<FetchError, std::string> outcome =
                names.get_or_fetch(user, [&]() -> inflight::FetchResult<FetchError, std::string> {
                    ++looked_up;
                    while (names.stats().calls < callers) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return std::string("user 42");
                });
            if (outcome.is_ok() && outcome.value() == "user 42") ++named;
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::printf("threads, keyed by user id: %zu callers served by %zu fetch\n", named.load(),
                looked_up.load());
    return named == callers && looked_up == 1 && names.in_flight_count() == 0;
}

}  // namespace

int main() {
    Map map;
    const std::string url = "https://example.com/shared";
    constexpr std::size_t callers = 8;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            const inflight::FetchOutcome<FetchError> outcome =
                map.get_or_fetch(url, [&] { return fetch(map, url, callers); });
            if (outcome.is_ok() && outcome.bytes() == inflight::Bytes(url.begin(), url.end())) {
                ++served;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::printf("threads: %zu callers served by %zu fetch, %zu left in the map\n", served.load(),
                fetches.load(), map.in_flight_count());
    const bool by_url = served == callers && fetches == 1 && map.in_flight_count() == 0;
    return by_url && names_by_user_id(callers) ? 0 : 1;
}
