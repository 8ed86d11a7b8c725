#include "handler/handler.hpp"

#include "fleet/fleet.hpp"
#include "http/conditional.hpp"
#include "http/field_values.hpp"
#include "http/forwarding.hpp"
#include "http/hop_by_hop.hpp"
#include "http/max_forwards.hpp"
#include "http/sf_string.hpp"
#include "http/upgrade.hpp"
#include "http/vary.hpp"
#include "ops/error_log.hpp"
#include "ops/upstream_failure.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The name this proxy gives itself in `Proxy-Status`: what a peer looks for to tell an owner's
// own failure from an origin's 5xx that the owner passes on.
constexpr std::string_view kProxyStatusName = "inflight-proxy";

// Whether `response` is an error that a proxy of this kind made itself (its Proxy-Status names
// this proxy first, with an error), rather than an origin's answer that it passed on.
bool made_by_a_proxy(const UpstreamResponse& response) {
    if (response.status < 400) return false;
    const std::string own = std::string(kProxyStatusName) + "; error=";
    for (const auto& [name, value] : response.headers)
        if (boost::beast::iequals(name, "Proxy-Status") && value.starts_with(own)) return true;
    return false;
}

// The RFC 9209 error type of an answer the proxy makes itself with `status`; none for an answer
// that reports no failure of the proxy's (412 tells the client its own precondition failed).
std::string_view proxy_status_error(unsigned status) {
    if (status == 504) return "http_response_timeout";
    if (status >= 500) return "proxy_internal_error";
    if (status >= 400 && status != 412) return "http_request_error";
    return {};
}

std::shared_ptr<const PreparedResponse> own_error(unsigned status, std::string body,
                                                  std::string_view error,
                                                  std::string_view details = {}) {
    std::string mark = std::string(kProxyStatusName) + "; error=" + std::string(error);
    if (!details.empty()) mark += "; details=" + sf_string(details);
    return std::make_shared<const PreparedResponse>(PreparedResponse::text(
        status, std::move(body), "text/plain; charset=utf-8", {{"Proxy-Status", mark}}));
}

}  // namespace

std::shared_ptr<const PreparedResponse> make_error_response(const ProxyError& error) {
    return own_error(error.status(), error.message(), proxy_status_error(error), error.reason);
}

Forwarding Handler::forwarding(const Settings& settings, const Request& request,
                               const RequestContext& client) const {
    Forwarding how{client.peer, upstream_host_, settings.preserve_host};
    // A member of the fleet forwards a client's request with the forwarding fields it wrote
    // itself, and they must reach the origin as they left it.
    how.trusted =
        settings.trusted_proxies.contains(client.peer_address) || from_a_member(request, client);
    how.tls = client.tls;
    return how;
}

Request Handler::upstream_request(const Settings& settings, const Request& request,
                                  const RequestContext& client) const {
    Request upstream{request.method(), request.target(), 11};
    auto fields = forwarded_fields(
        request, forwarding(settings, request, client), settings.sharing,
        [&request](std::string_view name) { return is_hop_by_hop(request, name); });
    for (const auto& field : fields) upstream.insert(field.name_string(), field.value());
    // The fleet's mark concerns the proxies alone (a fetch that goes on to a peer gets its own).
    upstream.erase(fleet::kHopHeader);
    return upstream;
}

std::shared_ptr<const PreparedResponse> make_text_response(unsigned status, std::string body) {
    // Marked, so that a member forwarding here tells this proxy's failure from the origin's.
    if (auto error = proxy_status_error(status); !error.empty())
        return own_error(status, std::move(body), error);
    return std::make_shared<const PreparedResponse>(
        PreparedResponse::text(status, std::move(body)));
}

bool Handler::is_coalescible(const Settings& settings, const Request& request) const {
    // Credentials make a response one client's own: it must never answer another's request.
    return why_private(request, settings.sharing) == PrivateRequest::no;
}

std::string Handler::key_of(const Settings& settings, const Request& request,
                            const RequestContext& client) const {
    // Fields are separated by a byte that cannot occur in a target or a header value.
    std::string key;
    // Room for the separators, the scheme and a host besides the target, without which most
    // keys grew once: a second allocation.
    key.reserve(request.method_string().size() + request.target().size() + 128);
    key += request.method_string();
    key += ' ';
    key += request.target();
    // Every value of the field, in the order received, joined by commas.
    auto append_values = [&key, &request](const auto& field) {
        bool first = true;
        for (auto [it, end] = request.equal_range(field); it != end; ++it) {
            if (!first) key += ',';
            key += it->value();
            first = false;
        }
    };
    for (auto field : kSelecting) {
        key += '\n';
        if (selects(request, field)) append_values(field);
    }
    // Otherwise every request goes upstream with the same Host, whatever its own says.
    if (settings.preserve_host) {
        key += '\n';
        if (auto host = request.find(http::field::host); host != request.end())
            key += host->value();
    }
    // The scheme and host the origin is told it serves: an origin that sends plain HTTP to
    // HTTPS, or writes links with the host, answers each its own without saying so in Vary.
    const Forwarding how = forwarding(settings, request, client);
    auto hop = [&request](std::string_view name) { return is_hop_by_hop(request, name); };
    key += '\n';
    key += forwarded_proto(request, how, hop);
    key += '\n';
    if (auto host = forwarded_host(request, how, hop)) key += *host;
    // Fields the operator knows the origin reacts to.
    for (const auto& name : settings.key_headers) {
        key += '\n';
        if (!is_hop_by_hop(request, name)) append_values(name);
    }
    return key;
}

std::optional<std::string> Handler::remembered_unshared(const Settings& settings,
                                                        const Request& request,
                                                        const RequestContext& client) {
    if (settings.remember_unshared.count() <= 0 || unshared_.empty()) return std::nullopt;
    std::string key = key_of(settings, request, client);
    if (!unshared_.contains(key, std::chrono::steady_clock::now())) return std::nullopt;
    return key;
}

bool Handler::never_shared(const Settings& settings, PrivateAnswer why,
                           const http::fields& response) {
    if (why != PrivateAnswer::no) return true;
    for (auto name : list_members(response, "Vary"))
        if (name == "*" || is_written_by_proxy(name, settings.preserve_host)) return true;
    return false;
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

namespace {

// The answer of a request that started its fetch carries that fetch's exchange, and names the
// fleet member that answered it; a joiner's made none of its own.
Answer with_exchange(Answer answer, const SharedAnswer& shared) {
    if (answer.route != Route::fetched || !shared.upstream) return answer;
    answer.upstream = shared.upstream;
    if (shared.upstream->peer) answer.route = Route::peer;
    return answer;
}

}  // namespace

std::optional<Answer> Handler::deliver(const Settings& settings, const Request& request,
                                       const RequestContext& client, Route route,
                                       std::exception_ptr error, FetchOutcome outcome) {
    if (error || !outcome.is_ok()) return answer_of(std::move(error), std::move(outcome), route);
    const SharedAnswer& shared = *outcome.value();
    // The next requests for this key need not wait on a fetch they could not share.
    if (route == Route::fetched && settings.remember_unshared.count() > 0 &&
        shared.why_private != PrivateAnswer::about_request &&
        never_shared(settings, shared.why_private, shared.fields))
        unshared_.remember(key_of(settings, request, client), std::chrono::steady_clock::now(),
                           settings.remember_unshared);
    if (route == Route::joined) {
        if (shared.why_private != PrivateAnswer::no) {
            stats_.count_unshared(to_string(shared.why_private));
            return std::nullopt;
        }
        // Judged on what the origin received and would receive for this client: a field the
        // proxy writes is each client's own, whatever the clients sent.
        auto per_client = [&settings](std::string_view name) {
            return is_written_by_proxy(name, settings.preserve_host);
        };
        if (shared.fields.count(http::field::vary) != 0 &&
            !vary_matches(shared.fields, shared.request_fields,
                          upstream_request(settings, request, client), per_client)) {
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
            return with_exchange(
                Answer{std::make_shared<const PreparedResponse>(
                           PreparedResponse::from_upstream(std::move(not_modified), false)),
                       route},
                shared);
        }
        case Precondition::failed:
            return with_exchange(
                Answer{make_text_response(412, "412 Precondition Failed\n"), route}, shared);
    }
    return with_exchange(Answer{shared.prepared, route}, shared);
}

std::optional<Answer> Handler::answer_here(const Settings& settings, const Request& request) const {
    const bool head = request.method() == http::verb::head;
    if (settings.health_path.empty() || request.target() != settings.health_path ||
        (request.method() != http::verb::get && !head))
        return std::nullopt;
    const std::string why =
        readiness_ ? readiness_->why_not(std::chrono::steady_clock::now()) : std::string();
    const unsigned status = why.empty() ? 200 : 503;
    std::string body = why.empty() ? "ok\n" : "503 Service Unavailable: " + why + "\n";
    if (!head)
        return Answer{std::make_shared<const PreparedResponse>(PreparedResponse::text(
                          status, std::move(body), "text/plain; charset=utf-8",
                          {{"Cache-Control", "no-store"}})),
                      Route::local};
    // The length a GET would get, and no body.
    UpstreamResponse bodiless;
    bodiless.status = status;
    bodiless.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Cache-Control", "no-store"},
                        {"Content-Length", std::to_string(body.size())}};
    return Answer{std::make_shared<const PreparedResponse>(
                      PreparedResponse::from_upstream(std::move(bodiless), true)),
                  Route::local};
}

namespace {

asio::awaitable<FetchResult> already(Response answer) {
    co_return FetchResult(std::move(answer));
}

}  // namespace

asio::awaitable<FetchResult> Handler::Fetch::operator()() {
    std::string key = handler->key_of(*settings, *client, *context);
    if (auto streaming = handler->streaming_.find(key)) return already(std::move(streaming));
    *started = true;
    auto upstream = handler->upstream_request(*settings, *client, *context);
    http::fields fields = upstream;  // as the origin receives them, for Vary
    // The calling request holds the key's interest while the map invokes this factory.
    std::shared_ptr<Interest> interest = handler->interests_.find(key);
    // Invoked by the map on the thread of the request that starts the fetch.
    return handler->fetch_at_home(std::this_thread::get_id(), std::move(settings),
                                  std::move(upstream), std::move(interest), std::move(fields),
                                  std::move(owner), std::move(key));
}

asio::awaitable<FetchResult> Handler::fetch_at_home(
    std::thread::id home, std::shared_ptr<const Settings> settings, Request request,
    std::shared_ptr<Interest> interest, http::fields client_fields,
    std::shared_ptr<fleet::Peer> owner, std::string key) {
    auto at_home = [&] {
        if (std::this_thread::get_id() != home)
            stats_.handoffs.fetch_add(1, std::memory_order_relaxed);
    };
    at_home();
    auto fetching = fetch(std::move(settings), std::move(request), std::move(interest),
                          std::move(client_fields), std::move(owner), std::move(key));
    FetchResult result = co_await std::move(fetching);
    at_home();
    co_return result;
}

Request Handler::alone_request(const Settings& settings, const Request& request,
                               const RequestContext& client) const {
    Request upstream{request.method(), request.target(), 11};
    auto fields = passed_fields(request, forwarding(settings, request, client),
                                [&request](auto name) { return is_hop_by_hop(request, name); });
    // The fleet's mark is for the proxies alone: no member forwards what goes through alone.
    for (const auto& field : fields)
        if (!boost::beast::iequals(field.name_string(), fleet::kHopHeader))
            upstream.insert(field.name_string(), field.value());
    upstream.body() = request.body();
    return upstream;
}

bool Handler::wants_tunnel(const Request& request) const {
    return is_websocket_upgrade(request);
}

asio::awaitable<Upgraded> Handler::upgrade(const Settings& settings, const Request& request,
                                           const RequestContext& client) {
    Request upstream = alone_request(settings, request, client);
    // Hop-by-hop, so removed above; asked again of the next hop, for the one protocol carried.
    upstream.set(http::field::upgrade, "websocket");
    upstream.set(http::field::connection, "Upgrade");
    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    boost::asio::ip::tcp::endpoint server;
    auto upgrading = origins_.upgrade(
        std::move(upstream), std::chrono::steady_clock::now() + pass_through_timeout(settings),
        upstream_timeouts(settings), server);
    const auto sent = std::chrono::steady_clock::now();
    UpgradeResult result = co_await std::move(upgrading);
    const auto took = std::chrono::steady_clock::now() - sent;
    unsigned status = 0;
    if (const auto* response = std::get_if<UpstreamResponse>(&result)) status = response->status;
    if (std::holds_alternative<SwitchedUpstream>(result)) status = 101;
    Upgraded out = upgraded(std::move(result), server);
    // A port of 0: no server was usable, so the handshake went nowhere.
    if (server.port() != 0)
        out.answer.upstream = UpstreamExchange{endpoint_text(server), took, status, false};
    co_return out;
}

Upgraded Handler::upgraded(UpgradeResult&& result, const asio::ip::tcp::endpoint& server) {
    Upgraded out;
    out.answer.route = Route::passed;
    if (auto* error = std::get_if<ProxyError>(&result)) {
        report_upstream_failure(stats_, server, *error);
        out.answer.response = make_error_response(*error);
        return out;
    }
    if (auto* response = std::get_if<UpstreamResponse>(&result)) {
        out.answer.response = std::make_shared<const PreparedResponse>(
            PreparedResponse::from_upstream(std::move(*response), false));
        return out;
    }
    auto& switched = std::get<SwitchedUpstream>(result);
    if (!switched_to_websocket(switched.head)) {
        const ProxyError broken{ProxyError::Kind::malformed,
                                "read: a 101 that switched to another protocol than asked"};
        report_upstream_failure(stats_, server, broken);
        out.answer.response = make_error_response(broken);
        return out;
    }
    out.head.version(11);
    out.head.result(http::status::switching_protocols);
    for (const auto& field : switched.head)
        if (!is_hop_by_hop(switched.head, field.name_string()))
            out.head.insert(field.name_string(), field.value());
    out.head.set(http::field::upgrade, "websocket");
    out.head.set(http::field::connection, "Upgrade");
    out.answer.route = Route::tunnel;
    out.switched.emplace(std::move(switched));
    return out;
}

asio::awaitable<Answer> Handler::pass_through(
    const Settings& settings, const Request& request, const RequestContext& client,
    std::optional<std::chrono::steady_clock::time_point> until) {
    return pass(settings, request, client, until, nullptr);
}

asio::awaitable<Answer> Handler::pass_remembered(const Settings& settings, const Request& request,
                                                 const RequestContext& client, std::string key) {
    auto passing = pass(settings, request, client, std::nullopt, &key);
    Answer answer = co_await std::move(passing);
    if (answer.route == Route::passed) answer.route = Route::remembered;
    co_return answer;
}

asio::awaitable<Answer> Handler::pass(const Settings& settings, const Request& request,
                                      const RequestContext& client,
                                      std::optional<std::chrono::steady_clock::time_point> until,
                                      const std::string* remembered) {
    const auto deadline =
        until.value_or(std::chrono::steady_clock::now() + pass_through_timeout(settings));
    const MaxForwards hops = check_max_forwards(request.method(), request);
    if (hops.verdict == MaxForwards::Verdict::malformed)
        co_return Answer{make_text_response(400, "400 Bad Request: Max-Forwards is not a number\n"),
                         Route::rejected};
    if (hops.verdict == MaxForwards::Verdict::answer_here)
        co_return Answer{final_recipient_answer(settings, request), Route::local};
    Request upstream = alone_request(settings, request, client);
    if (hops.next) upstream.set(http::field::max_forwards, std::to_string(*hops.next));

    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    auto exchange =
        origins_.exchange(std::move(upstream), {deadline, nullptr, upstream_timeouts(settings)});
    const auto sent = std::chrono::steady_clock::now();
    auto outcome = co_await std::move(exchange);
    std::optional<UpstreamExchange> record;
    UpstreamResult result =
        settle(std::move(outcome), std::chrono::steady_clock::now() - sent, record);
    if (auto* error = std::get_if<ProxyError>(&result))
        co_return Answer{make_error_response(*error), Route::passed, std::move(record)};
    auto& upstream_response = std::get<UpstreamResponse>(result);
    // Only the decision is remembered: whether this key's answers can be shared. An error about
    // this client's request says nothing of the key.
    if (remembered && !is_about_the_request(upstream_response.status, upstream_response.closes)) {
        http::fields answer_fields;
        for (const auto& [name, value] : upstream_response.headers)
            answer_fields.insert(name, value);
        if (never_shared(settings, why_private(answer_fields), answer_fields))
            unshared_.remember(*remembered, std::chrono::steady_clock::now(),
                               settings.remember_unshared);
        else
            unshared_.forget(*remembered);
    }
    const bool head = request.method() == http::verb::head;
    auto response = std::make_shared<const PreparedResponse>(
        PreparedResponse::from_upstream(std::move(upstream_response), head));
    co_return Answer{std::move(response), Route::passed, std::move(record)};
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

bool Handler::from_a_member(const Request& request, const RequestContext& client) const {
    if (!fleet_) return false;
    const auto hop = request.find(fleet::kHopHeader);
    return hop != request.end() && fleet_->is_member_mark(hop->value(), request.method_string(),
                                                          request.target(), client.peer_address);
}

std::shared_ptr<fleet::Peer> Handler::route(const std::string& key, const Request& request,
                                            const RequestContext& client) {
    if (!fleet_) return nullptr;
    // A member forwarded it: served here, never forwarded again. It joins a fetch in flight here
    // for its key, even one on its way to a member this proxy thinks owns the key: that member
    // ranks above this one (see `MemberList::owner_index`), so no two proxies wait on each other.
    // A mark that proves nothing is ignored, and the request routed as any client's.
    if (const auto hop = request.find(fleet::kHopHeader);
        hop != request.end() && fleet_->accept_mark(hop->value(), request.method_string(),
                                                    request.target(), client.peer_address))
        return nullptr;
    return fleet_->owner_of(key);
}

namespace {

// One answer as every client of a fetch receives it, whether the origin or a peer sent it.
Response shared_answer(UpstreamResponse&& response, bool head, http::fields client_fields,
                       std::optional<UpstreamExchange> exchange) {
    auto shared = std::make_shared<SharedAnswer>();
    shared->upstream = std::move(exchange);
    for (const auto& [name, value] : response.headers) shared->fields.insert(name, value);
    shared->request_fields = std::move(client_fields);
    shared->why_private = is_about_the_request(response.status, response.closes)
                              ? PrivateAnswer::about_request
                              : why_private(shared->fields);
    shared->prepared = std::make_shared<const PreparedResponse>(
        PreparedResponse::from_upstream(std::move(response), head));
    return shared;
}

}  // namespace

asio::awaitable<Handler::Forwarded> Handler::forward(
    fleet::Peer& peer, const Request& request, const std::shared_ptr<Interest>& interest,
    const http::fields& client_fields, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    auto& counters = peer.counters();
    counters.forwarded.fetch_add(1, std::memory_order_relaxed);
    Request forwarded = request;
    forwarded.set(fleet::kHopHeader, fleet_->mark(request.method_string(), request.target()));
    UpstreamPool::Exchange how;
    // The peer's own deadline, shorter than a client's: a stalled peer leaves time to fetch
    // elsewhere.
    how.deadline = deadline;
    how.interest = interest;
    auto exchange = peer.pool().exchange(std::move(forwarded), std::move(how));
    const auto sent = Clock::now();
    UpstreamResult result = co_await std::move(exchange);
    const auto took = Clock::now() - sent;
    if (auto* error = std::get_if<ProxyError>(&result)) {
        if (error->kind == ProxyError::Kind::abandoned)
            co_return Forwarded{FetchResult(std::move(*error)), false};
        peer.health().failed(Clock::now());
        counters.fell_back.fetch_add(1, std::memory_order_relaxed);
        log_error("peer " + peer.name() + ": " + error->detail + "; fetching elsewhere");
        co_return Forwarded{};
    }
    auto& response = std::get<UpstreamResponse>(result);
    if (made_by_a_proxy(response)) {
        counters.fell_back.fetch_add(1, std::memory_order_relaxed);
        log_error("peer " + peer.name() + ": answered " + std::to_string(response.status) +
                  " of its own; fetching elsewhere");
        // A 5xx of its own is the peer failing; a 4xx is its refusal of this one request (its
        // limits are not this proxy's), which the origin may still answer.
        if (response.status >= 500) {
            peer.health().failed(Clock::now());
            co_return Forwarded{};
        }
        co_return Forwarded{std::nullopt, false};
    }
    peer.health().succeeded();
    const bool head = request.method() == http::verb::head;
    UpstreamExchange record{peer.name(), took, response.status, true};
    co_return Forwarded{
        FetchResult(shared_answer(std::move(response), head, client_fields, std::move(record))),
        false};
}

UpstreamResult Handler::settle(OriginGroup::Outcome outcome,
                               std::chrono::steady_clock::duration took,
                               std::optional<UpstreamExchange>& record) {
    // A fetch dropped because nobody waited for it any more is no failure of the origin's, and
    // the group lists none such.
    for (const auto& [server, error] : outcome.failures)
        report_upstream_failure(stats_, server, error);
    if (outcome.server) {
        const auto* response = std::get_if<UpstreamResponse>(&outcome.result);
        record = UpstreamExchange{endpoint_text(*outcome.server), took,
                                  response ? response->status : 0u, false};
    }
    return std::move(outcome.result);
}

asio::awaitable<FetchResult> Handler::fetch(std::shared_ptr<const Settings> settings,
                                            Request request, std::shared_ptr<Interest> interest,
                                            http::fields client_fields,
                                            std::shared_ptr<fleet::Peer> owner, std::string key) {
    // Offered while it still arrives, before this fetch ends and its entry leaves the map, so
    // that no request in between misses both.
    auto offer = [this, &key](FetchResult& result) {
        const auto* answer_ptr = std::get_if<Response>(&result);
        if (key.empty() || !answer_ptr) return;
        const Response& answer = *answer_ptr;
        if (answer->prepared->stream() && answer->why_private == PrivateAnswer::no)
            streaming_.add(key, *answer);
    };
    if (owner) {
        // Every member tried shares one deadline, and what is left of the client's time after it
        // is for the origin.
        const auto deadline = std::chrono::steady_clock::now() + fleet_->peer_timeout();
        std::vector<const fleet::Peer*> tried;
        while (owner) {
            auto forwarding = forward(*owner, request, interest, client_fields, deadline);
            Forwarded forwarded = co_await std::move(forwarding);
            if (forwarded.answer) {
                offer(*forwarded.answer);
                co_return std::move(*forwarded.answer);
            }
            if (!forwarded.next_owner || std::chrono::steady_clock::now() >= deadline) break;
            // The failed member counts as down now: its keys belong to the next-ranked one.
            tried.push_back(owner.get());
            owner = fleet_->owner_of(key, tried);
        }
    }
    stats_.upstream_requests.fetch_add(1, std::memory_order_relaxed);
    const bool head = request.method() == http::verb::head;
    UpstreamPool::Exchange how;
    how.interest = std::move(interest);
    how.timeouts = upstream_timeouts(*settings);
    auto exchange = origins_.exchange(std::move(request), std::move(how));
    const auto sent = std::chrono::steady_clock::now();
    auto outcome = co_await std::move(exchange);
    std::optional<UpstreamExchange> record;
    UpstreamResult result =
        settle(std::move(outcome), std::chrono::steady_clock::now() - sent, record);
    if (auto* error = std::get_if<ProxyError>(&result)) co_return std::move(*error);
    // Serialised here, once, for every client waiting on this fetch.
    FetchResult answer = shared_answer(std::get<UpstreamResponse>(std::move(result)), head,
                                       std::move(client_fields), std::move(record));
    offer(answer);
    co_return answer;
}

}  // namespace inflight::proxy
