#include "handler.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include <array>
#include <exception>
#include <string_view>

namespace inflight::proxy {

namespace asio = boost::asio;

namespace {

// The request headers that select a representation: part of the key and forwarded.
constexpr std::array<http::field, 4> kSelecting{http::field::accept, http::field::accept_encoding,
                                                http::field::accept_language, http::field::range};

constexpr std::string_view kStatsTarget = "/.inflight/stats";

http::response<http::string_body> from_upstream(const UpstreamResponse& up, unsigned version,
                                                bool head) {
    http::response<http::string_body> res{static_cast<http::status>(up.status), version};
    bool has_length = false;
    for (const auto& [name, value] : up.headers) {
        // Beast frames a body itself; only a HEAD response repeats the origin's length.
        if (boost::beast::iequals(name, "Content-Length")) {
            if (!head) continue;
            has_length = true;
        }
        res.insert(name, value);
    }
    if (!head) {
        res.body() = up.body;
        res.prepare_payload();
    } else if (!has_length) {
        res.content_length(0);
    }
    return res;
}

// What goes upstream for a coalesced request: its method and target, and the selecting headers.
http::request<http::string_body> upstream_request(const http::request<http::string_body>& client) {
    http::request<http::string_body> upstream{client.method(), client.target(), 11};
    for (auto field : kSelecting)
        for (auto [it, end] = client.equal_range(field); it != end; ++it)
            upstream.insert(field, it->value());
    return upstream;
}

// The factory the map invokes when a request starts a fetch; it records that it did, so that
// the request knows it did not join. The map invokes it within async_get_or_fetch, while the
// client's request is alive, and the fetch copies what it needs; a join never builds a request.
struct Fetch {
    Handler* handler;
    const http::request<http::string_body>* client;
    bool* started;

    asio::awaitable<FetchResult> operator()() {
        *started = true;
        return handler->fetch(upstream_request(*client));
    }
};

}  // namespace

http::response<http::string_body> make_text_response(unsigned status, unsigned version,
                                                     std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

bool Handler::is_coalescible(const http::request<http::string_body>& request) {
    auto method = request.method();
    // Credentials make a response one client's own: it must never answer another's request.
    return (method == http::verb::get || method == http::verb::head) &&
           request.count(http::field::authorization) == 0 &&
           request.count(http::field::cookie) == 0;
}

std::string Handler::key_of(const http::request<http::string_body>& request) {
    // Fields are separated by a byte that cannot occur in a target or a header value.
    std::string key(request.method_string());
    key += ' ';
    key += request.target();
    for (auto field : kSelecting) {
        key += '\n';
        bool first = true;
        for (auto [it, end] = request.equal_range(field); it != end; ++it) {
            if (!first) key += ',';
            key += it->value();
            first = false;
        }
    }
    return key;
}

asio::awaitable<Answer> Handler::handle(const http::request<http::string_body>& request) {
    if (request.target() == kStatsTarget && request.method() == http::verb::get) {
        auto res = make_text_response(200, request.version(), stats_.to_json());
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        co_return Answer{std::move(res), Route::local};
    }
    stats_.requests.fetch_add(1, std::memory_order_relaxed);
    if (is_coalescible(request)) co_return co_await coalesce(request);
    co_return co_await pass_through(request);
}

asio::awaitable<Answer> Handler::coalesce(const http::request<http::string_body>& request) {
    const bool head = request.method() == http::verb::head;
    bool started = false;
    Fetch factory{this, &request, &started};
    const std::string key = key_of(request);
    // The call is registered when async_get_or_fetch returns, so a join is counted while it
    // waits: the stats page shows the requests waiting on a fetch, not only those served.
    auto initiate = [&](auto handler) {
        map_.async_get_or_fetch(key, std::move(factory), std::move(handler));
        if (!started) stats_.joins.fetch_add(1, std::memory_order_relaxed);
    };
    try {
        FetchOutcome outcome =
            co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, FetchOutcome)>(
                initiate, asio::use_awaitable);
        const Route route = started ? Route::fetched : Route::joined;
        if (outcome.is_ok())
            co_return Answer{from_upstream(*outcome.value(), request.version(), head), route};
        auto res = make_text_response(outcome.error()->status(), request.version(),
                                      outcome.error()->message());
        co_return Answer{std::move(res), route};
    } catch (...) {
    }
    // A fetch that threw is an upstream failure like any other; it must not take the server down.
    ProxyError error{ProxyError::Kind::unreachable, "fetch threw"};
    co_return Answer{make_text_response(error.status(), request.version(), error.message()),
                     started ? Route::fetched : Route::joined};
}

asio::awaitable<Answer> Handler::pass_through(const http::request<http::string_body>& request) {
    http::request<http::string_body> upstream{request.method(), request.target(), 11};
    for (const auto& field : request)
        if (!is_hop_by_hop(field.name_string()) && field.name() != http::field::host &&
            field.name() != http::field::content_length)
            upstream.insert(field.name_string(), field.value());
    upstream.body() = request.body();

    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    auto exchange = pool_.exchange(std::move(upstream), true);
    UpstreamResult result = co_await std::move(exchange);
    if (auto* error = std::get_if<ProxyError>(&result)) {
        stats_.failures.fetch_add(1, std::memory_order_relaxed);
        co_return Answer{make_text_response(error->status(), request.version(), error->message()),
                         Route::passed};
    }
    const bool head = request.method() == http::verb::head;
    co_return Answer{from_upstream(std::get<UpstreamResponse>(result), request.version(), head),
                     Route::passed};
}

asio::awaitable<FetchResult> Handler::fetch(http::request<http::string_body> request) {
    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    auto exchange = pool_.exchange(std::move(request), false);
    UpstreamResult result = co_await std::move(exchange);
    if (auto* error = std::get_if<ProxyError>(&result)) {
        stats_.failures.fetch_add(1, std::memory_order_relaxed);
        co_return std::move(*error);
    }
    co_return std::make_shared<const UpstreamResponse>(
        std::get<UpstreamResponse>(std::move(result)));
}

}  // namespace inflight::proxy
