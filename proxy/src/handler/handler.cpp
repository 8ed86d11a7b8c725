#include "handler/handler.hpp"

#include "fleet/fleet.hpp"
#include "http/conditional.hpp"
#include "http/forwarding.hpp"
#include "http/hop_by_hop.hpp"
#include "http/max_forwards.hpp"
#include "http/vary.hpp"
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

// The request headers that select a representation: part of the key. If-Range goes with
// Range: it says whether the range applies, so two clients that differ in it get different
// answers.
constexpr std::array<http::field, 5> kSelecting{http::field::accept, http::field::accept_encoding,
                                                http::field::accept_language, http::field::range,
                                                http::field::if_range};

// Whether a selecting header of `request` is forwarded: not when the client's Connection names
// it, which makes it the client's own hop and no part of what is asked.
bool selects(const Request& request, http::field field) {
    return !is_named_in_connection(request, http::to_string(field));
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

// The name this proxy gives itself in `Proxy-Status`: what a peer looks for to tell an owner's
// own failure from an origin's 5xx that the owner passes on.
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

Request Handler::upstream_request(const Settings& settings, const Request& client,
                                  std::string_view peer) const {
    Request upstream{client.method(), client.target(), 11};
    const Forwarding how{peer, upstream_host_, settings.preserve_host};
    auto fields = forwarded_fields(client, how, settings.sharing, [&client](std::string_view name) {
        return is_hop_by_hop(client, name);
    });
    for (const auto& field : fields) upstream.insert(field.name_string(), field.value());
    // The fleet's mark concerns the proxies alone (a fetch that goes on to a peer gets its own).
    upstream.erase(fleet::kHopHeader);
    return upstream;
}

std::shared_ptr<const PreparedResponse> make_text_response(unsigned status, std::string body) {
    return std::make_shared<const PreparedResponse>(
        PreparedResponse::text(status, std::move(body)));
}

bool Handler::is_coalescible(const Settings& settings, const Request& request) const {
    // Credentials make a response one client's own: it must never answer another's request.
    return why_private(request, settings.sharing) == PrivateRequest::no;
}

std::string Handler::key_of(const Settings& settings, const Request& request) const {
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
    // Otherwise every request goes upstream with the same Host, whatever its own says.
    if (settings.preserve_host) {
        key += '\n';
        if (auto host = request.find(http::field::host); host != request.end())
            key += host->value();
    }
    return key;
}

Answer Handler::answer_of(std::exception_ptr error, FetchOutcome outcome, Route route) {
    // A fetch that threw is an upstream failure like any other; it must not take the server down.
    if (error) {
        const ProxyError failure{ProxyError::Kind::unreachable, "fetch threw"};
        return Answer{make_error_response(failure), route};
    }
    if (outcome.is_ok()) return Answer{outcome.value()->prepared, route};
    return Answer{make_error_response(*outcome.error()), route};
}

std::optional<Answer> Handler::deliver(const Request& request, Route route,
                                       std::exception_ptr error, FetchOutcome outcome) {
    if (error || !outcome.is_ok()) return answer_of(std::move(error), std::move(outcome), route);
    const SharedAnswer& shared = *outcome.value();
    if (route == Route::joined) {
        if (shared.why_private != PrivateAnswer::no) {
            stats_.count_unshared(to_string(shared.why_private));
            return std::nullopt;
        }
        if (!vary_matches(shared.fields, shared.request_fields, request)) {
            stats_.count_unshared("vary");
            return std::nullopt;
        }
    }
    switch (evaluate_preconditions(request, shared.prepared->status(), shared.fields)) {
        case Precondition::send:
            break;
        case Precondition::not_modified: {
            UpstreamResponse not_modified;
            not_modified.status = 304;
            for (const auto& field : not_modified_fields(shared.fields))
                not_modified.headers.emplace_back(field.name_string(), field.value());
            // Only the client that fetched a private answer gets here: its cookie is its own.
            for (auto [it, end] = shared.fields.equal_range(http::field::set_cookie); it != end;
                 ++it)
                not_modified.headers.emplace_back(it->name_string(), it->value());
            return Answer{std::make_shared<const PreparedResponse>(
                              PreparedResponse::from_upstream(std::move(not_modified), false)),
                          route};
        }
        case Precondition::failed:
            return Answer{make_text_response(412, "412 Precondition Failed\n"), route};
    }
    return Answer{shared.prepared, route};
}

asio::awaitable<FetchResult> Handler::Fetch::operator()() {
    *started = true;
    auto upstream = handler->upstream_request(*settings, *client, peer);
    return handler->fetch(std::move(settings), std::move(upstream), std::move(interest),
                          static_cast<const http::fields&>(*client), std::move(owner));
}

asio::awaitable<Answer> Handler::pass_through(
    const Settings& settings, const Request& request,
    std::optional<std::chrono::steady_clock::time_point> until) {
    const auto deadline =
        until.value_or(std::chrono::steady_clock::now() + pass_through_timeout(settings));
    const MaxForwards hops = check_max_forwards(request.method(), request);
    if (hops.verdict == MaxForwards::Verdict::malformed)
        co_return Answer{make_text_response(400, "400 Bad Request: Max-Forwards is not a number\n"),
                         Route::rejected};
    if (hops.verdict == MaxForwards::Verdict::answer_here)
        co_return Answer{final_recipient_answer(settings, request), Route::local};
    Request upstream{request.method(), request.target(), 11};
    for (const auto& field : request)
        if (!is_hop_by_hop(request, field.name_string()) && field.name() != http::field::host &&
            field.name() != http::field::content_length)
            upstream.insert(field.name_string(), field.value());
    // The pool names the origin's Host unless the operator asked for the client's.
    if (settings.preserve_host && request.count(http::field::host) != 0)
        upstream.set(http::field::host, request[http::field::host]);
    if (hops.next) upstream.set(http::field::max_forwards, std::to_string(*hops.next));
    upstream.body() = request.body();

    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    auto exchange =
        pool_.exchange(std::move(upstream), {deadline, nullptr, settings.upstream_timeout});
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

std::shared_ptr<const PreparedResponse> Handler::final_recipient_answer(
    const Settings& settings, const Request& request) const {
    if (request.method() == http::verb::options)
        return std::make_shared<const PreparedResponse>(
            PreparedResponse::text(200, "", "text/plain; charset=utf-8"));
    std::string line(request.method_string());
    line += ' ';
    line += request.target();
    line += request.version() == 10 ? " HTTP/1.0" : " HTTP/1.1";
    auto sensitive = [&settings](std::string_view name) {
        return is_credential_field(name, settings.sharing);
    };
    return std::make_shared<const PreparedResponse>(
        PreparedResponse::text(200, reflect_trace(line, request, sensitive), "message/http"));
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

namespace {

// One answer as every client of a fetch receives it, whether the origin or a peer sent it.
Response shared_answer(UpstreamResponse&& response, bool head, http::fields client_fields) {
    auto shared = std::make_shared<SharedAnswer>();
    for (const auto& [name, value] : response.headers) shared->fields.insert(name, value);
    shared->request_fields = std::move(client_fields);
    shared->why_private = why_private(shared->fields);
    shared->prepared = std::make_shared<const PreparedResponse>(
        PreparedResponse::from_upstream(std::move(response), head));
    return shared;
}

}  // namespace

asio::awaitable<std::optional<FetchResult>> Handler::forward(
    const Settings& settings, fleet::Peer& peer, const Request& request,
    const std::shared_ptr<Interest>& interest, const http::fields& client_fields) {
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
    // The client's deadline: a forwarded fetch must leave time to fetch locally.
    how.deadline = Clock::now() + pass_through_timeout(settings);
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
    co_return FetchResult(shared_answer(std::move(response), head, client_fields));
}

asio::awaitable<FetchResult> Handler::fetch(std::shared_ptr<const Settings> settings,
                                            Request request, std::shared_ptr<Interest> interest,
                                            http::fields client_fields,
                                            std::shared_ptr<fleet::Peer> owner) {
    if (owner) {
        auto forwarding = forward(*settings, *owner, request, interest, client_fields);
        if (auto answer = co_await std::move(forwarding)) co_return std::move(*answer);
    }
    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    const bool head = request.method() == http::verb::head;
    UpstreamPool::Exchange how;
    how.interest = std::move(interest);
    how.timeout = settings->upstream_timeout;
    auto exchange = pool_.exchange(std::move(request), std::move(how));
    UpstreamResult result = co_await std::move(exchange);
    if (auto* error = std::get_if<ProxyError>(&result)) {
        // A fetch dropped because nobody waited for it any more is no failure of the origin.
        if (error->kind != ProxyError::Kind::abandoned)
            report_upstream_failure(stats_, pool_.origin(), *error);
        co_return std::move(*error);
    }
    // Serialised here, once, for every client waiting on this fetch.
    co_return shared_answer(std::get<UpstreamResponse>(std::move(result)), head,
                            std::move(client_fields));
}

}  // namespace inflight::proxy
