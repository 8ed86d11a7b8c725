#include "handler/handler.hpp"

#include "fleet/fleet.hpp"
#include "http/hop_by_hop.hpp"
#include "ops/error_log.hpp"
#include "ops/upstream_failure.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace inflight::proxy {

namespace asio = boost::asio;

namespace {

// The request headers that select a representation: part of the key and forwarded.
constexpr std::array<http::field, 4> kSelecting{http::field::accept, http::field::accept_encoding,
                                                http::field::accept_language, http::field::range};

constexpr std::string_view kStatsTarget = "/.inflight/stats";

// Whether a selecting header of `request` is forwarded: not when the client's Connection names
// it, which makes it the client's own hop and no part of what is asked.
bool selects(const Request& request, http::field field) {
    return !is_named_in_connection(request, http::to_string(field));
}

// What goes upstream for a coalesced request: its method and target, and the selecting headers.
Request upstream_request(const Request& client) {
    Request upstream{client.method(), client.target(), 11};
    for (auto field : kSelecting) {
        if (!selects(client, field)) continue;
        for (auto [it, end] = client.equal_range(field); it != end; ++it)
            upstream.insert(field, it->value());
    }
    return upstream;
}

// The error types of RFC 9209 (Proxy-Status) for what went wrong upstream.
std::string_view proxy_status_error(ProxyError::Kind kind) {
    switch (kind) {
        case ProxyError::Kind::timed_out:
            return "http_response_timeout";
        case ProxyError::Kind::malformed:
            return "http_protocol_error";
        case ProxyError::Kind::too_large:
            return "http_response_body_size";
        default:
            return "destination_unavailable";
    }
}

// The marker of an error this proxy made itself, as `Proxy-Status` carries it: what a peer
// looks for to tell an owner's own failure from an origin's 5xx that it passes on.
constexpr std::string_view kProxyStatusName = "inflight-proxy";

bool made_by_a_proxy(const UpstreamResponse& response) {
    if (response.status < 500) return false;
    for (const auto& [name, value] : response.headers)
        if (boost::beast::iequals(name, "Proxy-Status") && value.starts_with(kProxyStatusName))
            return true;
    return false;
}

}  // namespace

std::shared_ptr<const PreparedResponse> make_error_response(const ProxyError& error) {
    const std::string status =
        std::string(kProxyStatusName) + "; error=" + std::string(proxy_status_error(error.kind));
    return std::make_shared<const PreparedResponse>(PreparedResponse::text(
        error.status(), error.message(), "text/plain; charset=utf-8", {{"Proxy-Status", status}}));
}

std::shared_ptr<const PreparedResponse> make_text_response(unsigned status, std::string body) {
    return std::make_shared<const PreparedResponse>(
        PreparedResponse::text(status, std::move(body)));
}

bool Handler::is_stats_page(const Request& request) {
    return request.method() == http::verb::get && request.target() == kStatsTarget;
}

Answer Handler::stats_page() const {
    auto page = PreparedResponse::text(200, stats_.to_json(), "application/json",
                                       {{"Cache-Control", "no-store"}});
    return Answer{std::make_shared<const PreparedResponse>(std::move(page)), Route::local};
}

bool Handler::is_coalescible(const Request& request) {
    auto method = request.method();
    // Credentials make a response one client's own: it must never answer another's request.
    return (method == http::verb::get || method == http::verb::head) &&
           request.count(http::field::authorization) == 0 &&
           request.count(http::field::cookie) == 0;
}

std::string Handler::key_of(const Request& request) {
    // Fields are separated by a byte that cannot occur in a target or a header value.
    std::string key;
    key.reserve(request.method_string().size() + request.target().size() + 8);
    key += request.method_string();
    key += ' ';
    key += request.target();
    for (auto field : kSelecting) {
        key += '\n';
        if (!selects(request, field)) continue;
        bool first = true;
        for (auto [it, end] = request.equal_range(field); it != end; ++it) {
            if (!first) key += ',';
            key += it->value();
            first = false;
        }
    }
    return key;
}

Answer Handler::answer_of(std::exception_ptr error, FetchOutcome outcome, Route route) {
    // A fetch that threw is an upstream failure like any other; it must not take the server down.
    if (error) {
        const ProxyError failure{ProxyError::Kind::unreachable, "fetch threw"};
        return Answer{make_error_response(failure), route};
    }
    if (outcome.is_ok()) return Answer{outcome.value(), route};
    return Answer{make_error_response(*outcome.error()), route};
}

asio::awaitable<FetchResult> Handler::Fetch::operator()() {
    *started = true;
    return handler->fetch(upstream_request(*client), std::move(interest), std::move(owner));
}

asio::awaitable<Answer> Handler::pass_through(const Request& request) {
    const auto deadline = std::chrono::steady_clock::now() + pass_through_timeout_;
    Request upstream{request.method(), request.target(), 11};
    for (const auto& field : request)
        if (!is_hop_by_hop(request, field.name_string()) && field.name() != http::field::host &&
            field.name() != http::field::content_length)
            upstream.insert(field.name_string(), field.value());
    upstream.body() = request.body();

    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    auto exchange = pool_.exchange(std::move(upstream), {true, deadline, nullptr});
    UpstreamResult result = co_await std::move(exchange);
    if (auto* error = std::get_if<ProxyError>(&result)) {
        report_upstream_failure(stats_, pool_.origin(), *error);
        co_return Answer{make_error_response(*error), Route::passed};
    }
    const bool head = request.method() == http::verb::head;
    auto response = std::make_shared<const PreparedResponse>(
        PreparedResponse::from_upstream(std::get<UpstreamResponse>(std::move(result)), head));
    co_return Answer{std::move(response), Route::passed};
}

std::shared_ptr<fleet::Peer> Handler::route(std::string& key, const Request& request) {
    if (!fleet_) return nullptr;
    auto owner = fleet_->owner_of(key);
    const auto hop = request.find(fleet::kHopHeader);
    if (hop == request.end()) return owner;
    // A peer forwarded it: served here, never forwarded again, so no request travels in a
    // circle. Where this proxy thinks another member owns the key, its own fetch for the key may
    // be on its way to that member; joining it could make two proxies that disagree wait on each
    // other, so a forwarded request gets a fetch of its own (a key no client's request has: one
    // field more).
    fleet_->count_served_for(hop->value());
    if (owner) key += "\nforwarded";
    return nullptr;
}

asio::awaitable<std::optional<FetchResult>> Handler::forward(
    fleet::Peer& peer, const Request& request, const std::shared_ptr<Interest>& interest) {
    using Clock = std::chrono::steady_clock;
    auto& counters = peer.counters();
    if (!peer.health().admit(Clock::now())) {
        counters.fell_back.fetch_add(1, std::memory_order_relaxed);
        co_return std::nullopt;
    }
    counters.forwarded.fetch_add(1, std::memory_order_relaxed);
    Request forwarded = request;
    forwarded.set(fleet::kHopHeader, fleet_->self_name());
    UpstreamPool::Exchange how;
    // The owner has chosen what its clients get; its Proxy-Status says when it failed itself.
    how.all_headers = true;
    // The client's deadline: a forwarded fetch must leave time to fetch locally.
    how.deadline = Clock::now() + pass_through_timeout_;
    how.interest = interest;
    auto exchange = peer.pool().exchange(std::move(forwarded), std::move(how));
    UpstreamResult result = co_await std::move(exchange);
    if (auto* error = std::get_if<ProxyError>(&result)) {
        if (error->kind == ProxyError::Kind::abandoned) co_return FetchResult(std::move(*error));
        peer.health().failed(Clock::now());
        counters.fell_back.fetch_add(1, std::memory_order_relaxed);
        log_error("peer " + peer.name() + ": " + error->detail + "; fetching locally");
        co_return std::nullopt;
    }
    auto& response = std::get<UpstreamResponse>(result);
    if (made_by_a_proxy(response)) {
        peer.health().failed(Clock::now());
        counters.fell_back.fetch_add(1, std::memory_order_relaxed);
        log_error("peer " + peer.name() + ": answered " + std::to_string(response.status) +
                  " of its own; fetching locally");
        co_return std::nullopt;
    }
    peer.health().succeeded();
    const bool head = request.method() == http::verb::head;
    co_return FetchResult(std::make_shared<const PreparedResponse>(
        PreparedResponse::from_upstream(std::move(response), head)));
}

asio::awaitable<FetchResult> Handler::fetch(Request request, std::shared_ptr<Interest> interest,
                                            std::shared_ptr<fleet::Peer> owner) {
    if (owner) {
        auto forwarding = forward(*owner, request, interest);
        if (auto answer = co_await std::move(forwarding)) co_return std::move(*answer);
    }
    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    const bool head = request.method() == http::verb::head;
    UpstreamPool::Exchange how;
    how.interest = std::move(interest);
    auto exchange = pool_.exchange(std::move(request), std::move(how));
    UpstreamResult result = co_await std::move(exchange);
    if (auto* error = std::get_if<ProxyError>(&result)) {
        // A fetch dropped because nobody waited for it any more is no failure of the origin.
        if (error->kind != ProxyError::Kind::abandoned)
            report_upstream_failure(stats_, pool_.origin(), *error);
        co_return std::move(*error);
    }
    // Serialised here, once, for every client waiting on this fetch.
    co_return std::make_shared<const PreparedResponse>(
        PreparedResponse::from_upstream(std::get<UpstreamResponse>(std::move(result)), head));
}

}  // namespace inflight::proxy
