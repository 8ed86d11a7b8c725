// Every form of the call that the map accepts, written the way users write it, run under each
// compiler (and its address sanitizer): the forms that GCC 12 would free twice are refused at
// compile time (tests/map/call_forms), so each one here must share one fetch and release every
// factory exactly once.

#include "inflight/map/inflight_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inflight/combinators/join_all.hpp"
#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

struct Error {
    int status;
};
using Map = InflightMap<Error>;
using Outcome = FetchOutcome<Error>;

// What the forms share: fetches started, and factory objects alive (each construction, copy or
// move counts one up, each destruction one down, so a double destruction shows below zero).
struct Counts {
    int fetches = 0;
    int live_factories = 0;
};

Task<FetchResult<Error>> download(std::string url, Counts& counts) {
    ++counts.fetches;
    co_await runtime::sleep(1ms);
    co_return Bytes(url.begin(), url.end());
}

// A factory that owns a copy of its URL, as most do; it has a constructor, which GCC 12 needs.
class Download {
public:
    Download(std::string url, Counts& counts) : url_(std::move(url)), counts_(&counts) {
        ++counts_->live_factories;
    }
    Download(const Download& other) : url_(other.url_), counts_(other.counts_) {
        ++counts_->live_factories;
    }
    Download(Download&& other) noexcept : url_(std::move(other.url_)), counts_(other.counts_) {
        ++counts_->live_factories;
    }
    Download& operator=(const Download&) = delete;
    ~Download() { --counts_->live_factories; }

    Task<FetchResult<Error>> operator()() && { return download(std::move(url_), *counts_); }

private:
    std::string url_;
    Counts* counts_;
};

Download make_download(std::string url, Counts& counts) {
    return Download(std::move(url), counts);
}

// Another awaitable around the call, as a user writes one: an aggregate holding it.
template <class Inner>
struct Counted {
    Inner inner;
    int* resumed;
    bool await_ready() { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> awaiter) { return inner.await_suspend(awaiter); }
    Outcome await_resume() {
        ++*resumed;
        return inner.await_resume();
    }
};
template <class Inner>
Counted(Inner, int*) -> Counted<Inner>;

// One caller, written in one form; yields the bytes it received as text.
using Form = std::function<Task<std::string>(Map&, const std::string&, Counts&)>;

std::string text(const Outcome& outcome) {
    return std::string(outcome.bytes().begin(), outcome.bytes().end());
}

Task<std::string> named_then_moved(Map& map, const std::string& url, Counts& counts) {
    Download factory(url, counts);
    co_return text(co_await map.get_or_fetch(url, std::move(factory)));
}

Task<std::string> constructed_in_the_expression(Map& map, const std::string& url, Counts& counts) {
    co_return text(co_await map.get_or_fetch(url, Download(url, counts)));
}

Task<std::string> braced_in_the_expression(Map& map, const std::string& url, Counts& counts) {
    co_return text(co_await map.get_or_fetch(url, Download{url, counts}));
}

Task<std::string> returned_by_a_function(Map& map, const std::string& url, Counts& counts) {
    co_return text(co_await map.get_or_fetch(url, make_download(url, counts)));
}

Task<std::string> lambda_capturing_references(Map& map, const std::string& url, Counts& counts) {
    co_return text(
        co_await map.get_or_fetch(url, [&url, &counts] { return download(url, counts); }));
}

Task<std::string> wrapped_in_another_awaitable(Map& map, const std::string& url, Counts& counts) {
    int resumed = 0;
    const std::string bytes =
        text(co_await Counted{map.get_or_fetch(url, Download(url, counts)), &resumed});
    EXPECT_EQ(resumed, 1);
    co_return bytes;
}

Task<std::string> wrapped_twice(Map& map, const std::string& url, Counts& counts) {
    int resumed = 0;
    const std::string bytes = text(co_await Counted{
        Counted{map.get_or_fetch(url, Download(url, counts)), &resumed}, &resumed});
    EXPECT_EQ(resumed, 2);
    co_return bytes;
}

Task<std::string> named_then_wrapped(Map& map, const std::string& url, Counts& counts) {
    int resumed = 0;
    Download factory(url, counts);
    const std::string bytes =
        text(co_await Counted{map.get_or_fetch(url, std::move(factory)), &resumed});
    EXPECT_EQ(resumed, 1);
    co_return bytes;
}

Task<std::string> moved_into_join_all(Map& map, const std::string& url, Counts& counts) {
    std::vector<Map::Call<Download>> calls;
    calls.push_back(map.get_or_fetch(url, Download(url, counts)));
    calls.push_back(map.get_or_fetch(url, make_download(url, counts)));
    const std::vector<Outcome> outcomes = co_await combinators::join_all(std::move(calls));
    EXPECT_EQ(outcomes.size(), 2U);
    EXPECT_EQ(text(outcomes.front()), text(outcomes.back()));
    co_return text(outcomes.front());
}

Task<std::string> caller(Map& map, const std::string& url, Counts& counts, const Form& form) {
    co_return co_await form(map, url, counts);
}

Task<std::vector<std::string>> two_callers(Map& map, const std::string& url, Counts& counts,
                                           const Form& form) {
    auto first = runtime::spawn(caller(map, url, counts, form));
    auto second = runtime::spawn(caller(map, url, counts, form));
    std::vector<std::string> received;
    received.push_back(co_await std::move(first));
    received.push_back(co_await std::move(second));
    co_return received;
}

TEST(InflightMap, EveryAcceptedFormOfTheCallSharesOneFetchAndReleasesEachFactoryOnce) {
    struct Case {
        const char* name;
        Form form;
    };
    const Case cases[] = {
        {"named, then moved in", named_then_moved},
        {"constructed in the co_await expression", constructed_in_the_expression},
        {"braced in the co_await expression", braced_in_the_expression},
        {"returned by a function", returned_by_a_function},
        {"a lambda capturing references", lambda_capturing_references},
        {"wrapped in another awaitable", wrapped_in_another_awaitable},
        {"wrapped in two other awaitables", wrapped_twice},
        {"named, then wrapped in another awaitable", named_then_wrapped},
        {"moved into join_all", moved_into_join_all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = runtime::Builder::new_current_thread().enable_time().build();
        Map map;
        Counts counts;
        // Long enough that a factory's copy of it lives on the heap.
        const std::string url = "https://example.com/a/path/longer/than/a/small/string";
        const std::vector<std::string> received =
            rt.block_on(two_callers(map, url, counts, c.form));
        EXPECT_EQ(received, (std::vector<std::string>{url, url}));
        EXPECT_EQ(counts.fetches, 1);
        EXPECT_EQ(counts.live_factories, 0);
        EXPECT_EQ(map.in_flight_count(), 0U);
    }
}

// The refusal rule, checked where the compiler decides it: only a lambda or an aggregate that
// owns something is refused, and only by a compiler that would free it twice.
struct OwningAggregate {
    std::string url;
};
struct PlainAggregate {
    const char* url;
};
[[maybe_unused]] void refusal_rule() {
    int* pointer = nullptr;
    auto owns_nothing = [] { return 1; };
    auto holds_a_pointer = [pointer] { return pointer; };
    auto owns_a_string = [url = std::string()] { return url; };
    constexpr bool refusing = detail::duplicates_aggregate_temporaries;
    static_assert(!detail::duplicated_in_co_await<decltype(owns_nothing)>);
    static_assert(!detail::duplicated_in_co_await<decltype(holds_a_pointer)>);
    static_assert(!detail::duplicated_in_co_await<PlainAggregate>);
    static_assert(!detail::duplicated_in_co_await<Download>);
    static_assert(!detail::duplicated_in_co_await<std::function<Task<FetchResult<Error>>()>>);
    static_assert(detail::duplicated_in_co_await<decltype(owns_a_string)> == refusing);
    static_assert(detail::duplicated_in_co_await<OwningAggregate> == refusing);
    // A class template over a closure type is not a closure.
    static_assert(!detail::is_closure<std::vector<decltype(owns_a_string)>>());
}

}  // namespace
}  // namespace inflight
