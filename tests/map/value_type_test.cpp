// The map with a value type other than bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inflight/map/inflight_map.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

struct Error {
    std::string text;
};

// A value that counts its copies, so a test can tell sharing from copying.
struct Page {
    explicit Page(std::string body_text) : body(std::move(body_text)) {}
    // Only copy construction counts. Moves are not counted, and both assignments are deleted, so
    // no copy can slip past the counter.
    Page(const Page& other) : body(other.body) { ++copies; }
    Page(Page&&) noexcept = default;
    Page& operator=(const Page&) = delete;
    Page& operator=(Page&&) = delete;

    std::string body;
    static inline std::atomic<int> copies{0};
};

using SharedPage = std::shared_ptr<const Page>;
using PageMap = InflightMap<Error, SharedPage>;

// The counter is held by shared pointer in the coroutine frame, so it stays valid however long the
// fetch runs.
Task<FetchResult<Error, SharedPage>> fetch_page(std::shared_ptr<std::atomic<int>> starts) {
    ++*starts;
    // The pause keeps the fetch pending while the remaining callers arrive and join it.
    co_await runtime::sleep(5ms);
    // The page is built in place from a string of 1 << 20 = 1,048,576 characters, which is moved
    // into the body, so making the value copies no Page.
    co_return std::make_shared<const Page>(std::string(1 << 20, 'x'));
}

struct PageFactory {
    std::shared_ptr<std::atomic<int>> starts;
    Task<FetchResult<Error, SharedPage>> operator()() && { return fetch_page(std::move(starts)); }
};

// Taking the map by shared pointer keeps it alive in this frame until the awaited call has ended.
Task<FetchOutcome<Error, SharedPage>> call_page(std::shared_ptr<PageMap> map, PageFactory f) {
    co_return co_await map->get_or_fetch("/big", std::move(f));
}

TEST(ValueType, ASharedPointerValueSharesOneLargeValueAmongAllCallers) {
    // The counter is static and shared by the whole process, so it starts again from zero here.
    Page::copies = 0;
    auto map = std::make_shared<PageMap>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto rt = runtime::Builder::new_current_thread().enable_all().build();
    // The lambda captures nothing; the map and the counter come in as parameters, which the
    // coroutine frame owns.
    auto body = [](std::shared_ptr<PageMap> m,
                   std::shared_ptr<std::atomic<int>> s) -> Task<std::vector<SharedPage>> {
        std::vector<runtime::JoinHandle<FetchOutcome<Error, SharedPage>>> callers;
        // All ten callers are spawned before the first is awaited, so their calls overlap within
        // the 5 ms fetch.
        for (int i = 0; i < 10; ++i) {
            PageFactory factory{s};
            callers.push_back(runtime::spawn(call_page(m, std::move(factory))));
        }
        std::vector<SharedPage> pages;
        // Copies the shared pointer at most, never the page behind it.
        for (auto& caller : callers) pages.push_back((co_await std::move(caller)).value());
        co_return pages;
    };
    const std::vector<SharedPage> pages = rt.block_on(body(map, starts));
    EXPECT_EQ(*starts, 1);
    ASSERT_EQ(pages.size(), 10u);
    for (const SharedPage& page : pages) {
        EXPECT_EQ(page.get(), pages.front().get()) << "every caller refers to the one page";
    }
    EXPECT_EQ(pages.front()->body.size(), std::size_t{1} << 20);
    // Ten callers received the value, yet the Page copy constructor never ran.
    EXPECT_EQ(Page::copies, 0);
    EXPECT_EQ(map->in_flight_count(), 0u);
}

// Ends without suspending once it runs, and picks its ending by the URL alone.
Task<FetchResult<Error, std::string>> fetch_text(std::string url) {
    if (url == "/missing") co_return Error{"not found"};
    co_return "body of " + url;
}

struct TextFactory {
    std::string url;
    Task<FetchResult<Error, std::string>> operator()() && { return fetch_text(std::move(url)); }
};

TEST(ValueType, AnyCopyableValueTypeCarriesValuesAndErrorsAlike) {
    auto map = std::make_shared<InflightMap<Error, std::string>>();
    // No timer is enabled, because fetch_text never sleeps.
    auto rt = runtime::Builder::new_current_thread().build();
    auto body = [](std::shared_ptr<InflightMap<Error, std::string>> m) -> Task<void> {
        TextFactory found{"/page"};
        const auto ok = co_await m->get_or_fetch("/page", std::move(found));
        EXPECT_TRUE(ok.is_ok());
        EXPECT_EQ(ok.value(), "body of /page");
        TextFactory missing{"/missing"};
        // The error arrives inside the outcome as a value, so nothing has to be caught here.
        const auto failed = co_await m->get_or_fetch("/missing", std::move(missing));
        EXPECT_TRUE(failed.is_err());
        EXPECT_EQ(failed.error()->text, "not found");
    };
    rt.block_on(body(map));
    EXPECT_EQ(map->in_flight_count(), 0u);
}

}  // namespace
}  // namespace inflight
