#pragma once

#include "answer/prepared_response.hpp"
#include "config/settings.hpp"
#include "handler/coalescing_map.hpp"
#include "handler/interest_table.hpp"
#include "handler/request_context.hpp"
#include "handler/streaming_answers.hpp"
#include "handler/unshared_keys.hpp"
#include "http/forwarding.hpp"
#include "ops/access_log.hpp"
#include "ops/readiness.hpp"
#include "ops/stats.hpp"
#include "upstream/origin_group.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace inflight::proxy {

namespace fleet {
class Fleet;
class Peer;
}  // namespace fleet

using Request = http::request<http::string_body>;

/// A response for the client and how it was obtained. The response may be shared with other
/// clients; each writes it with its own version and Connection line. `upstream` is the
/// request's own upstream exchange, when it made one (fetched, passed, peer).
struct Answer {
    std::shared_ptr<const PreparedResponse> response;
    Route route;
    std::optional<UpstreamExchange> upstream = std::nullopt;
};

/// What a request to switch protocols came to: the origin switched, and `switched` holds its
/// connection with `head`, the 101 for the client; or it did not, and `answer` is relayed as the
/// answer to any request is.
struct Upgraded {
    Answer answer;
    std::optional<SwitchedUpstream> switched;
    http::response_header<> head;
};

/// Turns one client request into a response: a coalesced GET or HEAD, or a request passed
/// straight through. Each call reads the settings the request started with (its sharing rules,
/// `preserve-host`, its time-outs), so a reload never changes a request half-way; a fetch keeps
/// those of the request that started it.
///
/// GET and HEAD that carry nothing private (`http/sharing.hpp`) are coalesced. Their key is the
/// method, the target byte for byte and the request headers that select a representation
/// (Accept, Accept-Encoding, Accept-Language, Range, If-Range), with `preserve-host` the Host
/// too, since the origin then answers each virtual host its own, the X-Forwarded-Proto and
/// X-Forwarded-Host that go upstream (what scheme and host the origin thinks it serves) and the
/// operator's `key-header` fields. The fetch goes upstream with the first client's end-to-end
/// fields (`http/forwarding.hpp`); every client of the fetch receives the answer unless it is not
/// that client's to share (`deliver`), and a fetch whose key another member of a fleet owns goes
/// to that member first (`set_fleet`). A key whose answer could not be shared is remembered for
/// `remember-unshared`, and its requests go alone (`remembered_unshared`). HEAD has its own key and
/// is forwarded as HEAD. Everything else goes through alone with all its end-to-end headers and
/// body, and its response comes back with all of its own.
///
/// A coalesced response is serialised once per fetch (`PreparedResponse`), and every client of
/// the fetch writes that same copy.
class Handler {
public:
    /// `upstream_host` is the Host a fetch names, unless `preserve-host` forwards the client's.
    Handler(CoalescingMap& map, OriginGroup& origins, Stats& stats, std::string upstream_host)
        : map_(map), origins_(origins), stats_(stats), upstream_host_(std::move(upstream_host)) {}

    /// What bounds a request that goes through alone, end to end (the wait for a connection,
    /// every attempt, the last byte of the answer), and a fetch forwarded to a peer: the
    /// client's own deadline.
    static std::chrono::milliseconds pass_through_timeout(const Settings& settings) noexcept {
        return settings.client_timeout;
    }

    /// The time-outs of an upstream exchange, as `settings` give them.
    static UpstreamTimeouts upstream_timeouts(const Settings& settings) noexcept {
        return {settings.upstream_connect_timeout, settings.upstream_send_timeout,
                settings.upstream_first_byte_timeout, settings.upstream_read_timeout};
    }

    /// Routes coalesced fetches through a fleet of proxies: a fetch whose key another member
    /// owns goes to that member instead of the origin (see `fleet::Fleet`). None by default;
    /// set before the first request.
    void set_fleet(fleet::Fleet* fleet) noexcept { fleet_ = fleet; }

    /// The most keys remembered as unshareable at once (`UnsharedKeys`): about 1 MiB.
    static constexpr std::size_t kRememberedKeys = 16384;

    /// What the health path answers by. None by default; set before the first request.
    void set_readiness(const Readiness* readiness) noexcept { readiness_ = readiness; }

    /// The answer the proxy gives itself, without going upstream: a GET or HEAD of exactly the
    /// health path (`--health-path`) gets `200 ok`, or `503` with why the proxy is not ready
    /// (see `Readiness`). Nothing for any other request.
    std::optional<Answer> answer_here(const Settings& settings, const Request& request) const;

    /// Whether `request` becomes a tunnel (`http/upgrade.hpp`): it goes upstream alone with its
    /// Upgrade, and a 101 makes its connection a tunnel to the origin (`upgrade`).
    bool wants_tunnel(const Request& request) const;

    /// Sends a request that `wants_tunnel` upstream alone on a connection of its own, with its
    /// end-to-end fields and `Upgrade: websocket` and `Connection: Upgrade`. A 101 that switched
    /// to anything but a WebSocket is a broken origin's, answered 502. Never throws for a
    /// failed upstream exchange; bounded by the pass-through time-out.
    boost::asio::awaitable<Upgraded> upgrade(const Settings& settings, const Request& request,
                                             const RequestContext& client);

    /// Whether `request` may share an upstream request with others.
    bool is_coalescible(const Settings& settings, const Request& request) const;

    /// The key under which `request`, sent as `client` says, is coalesced (see the class
    /// comment).
    std::string key_of(const Settings& settings, const Request& request,
                       const RequestContext& client) const;

    /// The key of a coalescible `request` when its last answer could not be shared and that is
    /// still remembered: it goes upstream alone at once, with `pass_remembered`, instead of
    /// waiting on a fetch whose answer it would not receive.
    std::optional<std::string> remembered_unshared(const Settings& settings, const Request& request,
                                                   const RequestContext& client);

    /// Joins the fetch in flight for `request`'s key, or starts it; completes with
    /// `void(std::exception_ptr, FetchOutcome)` as the map does, and is cancelled through the
    /// token's cancellation slot as a map call is. The call reaches the map when the token
    /// initiates it: `request`, `client` and `started` must live until then, and `started` is
    /// set when this call started the fetch. Counts the request as a join when it did not.
    template <class Token>
    auto async_coalesce(std::shared_ptr<const Settings> settings, const Request& request,
                        const RequestContext& client, bool& started, Token&& token) {
        auto initiate = [this, settings = std::move(settings), &request, &client,
                         &started](auto handler) mutable {
            const std::string key = key_of(*settings, request, client);
            std::shared_ptr<fleet::Peer> owner = route(key, request, client);
            // Counted as waiting before the map sees the call, so that its fetch never finds
            // nobody waiting while this call is on its way to it.
            InterestHold hold(interests_.acquire(key));
            coalesce(key, std::move(hold), std::move(owner), std::move(settings), request, client,
                     started, std::move(handler));
            // The call is registered by now, so a join is counted while it waits: the stats page
            // shows the requests waiting on a fetch, not only those served.
            if (!started) stats_.joins.fetch_add(1, std::memory_order_relaxed);
        };
        return boost::asio::async_initiate<Token, void(std::exception_ptr, FetchOutcome)>(
            std::move(initiate), token);
    }

    /// The answer a coalesced request gets from what its map call completed with: the shared
    /// response, the fetch's error, or 502 when the fetch threw.
    static Answer answer_of(std::exception_ptr error, FetchOutcome outcome, Route route);

    /// What `request` is answered with when its map call completed: the shared answer, or a
    /// 304 or 412 when its own preconditions say so (RFC 9110 section 13.2.2; the fetch went
    /// without them). Nothing when the answer is not this client's to receive: a joiner gets
    /// no answer that belongs to the client that fetched it (private, no-store, Set-Cookie, an
    /// error about that client's request), nor one whose Vary its request, as it would go
    /// upstream, does not match; it goes upstream on its own instead. The client that fetched
    /// an answer no other client could have had makes its key remembered.
    std::optional<Answer> deliver(const Settings& settings, const Request& request,
                                  const RequestContext& client, Route route,
                                  std::exception_ptr error, FetchOutcome outcome);

    /// Sends `request` upstream alone, with the fields `http/forwarding.hpp` gives it for its
    /// `client`. Never throws for a failed upstream exchange: that becomes a 502 or 504. A
    /// TRACE or OPTIONS with `Max-Forwards: 0` is answered here, and one with more goes on with
    /// one less (RFC 9110 section 7.6.2). Bounded end to end by `deadline`, by default the
    /// pass-through time-out from now: a request that waited on a shared fetch first keeps the
    /// deadline it had. `settings` lives until it completes.
    boost::asio::awaitable<Answer> pass_through(
        const Settings& settings, const Request& request, const RequestContext& client,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    /// `pass_through` for a request whose `key` is remembered as unshareable: an answer that
    /// could be shared again ends the memory, one that could not renews it. Its route is
    /// `remembered`.
    boost::asio::awaitable<Answer> pass_remembered(const Settings& settings, const Request& request,
                                                   const RequestContext& client, std::string key);

    /// The fetch that a coalesced request starts: one upstream exchange, its response prepared
    /// once for all its clients.
    /// `interest` counts the clients that wait for it: when none is left before it is sent, it
    /// is dropped.
    /// `client_fields` are the fields of `upstream_request` as the origin receives them, which
    /// its answer's Vary is judged by.
    /// With an `owner`, the fetch goes to that peer first; when the peer fails, to the member
    /// that owns `key` once it counts as down, and so on; to the origin when that is this proxy
    /// or the peer time-out has passed. `settings` are those of the request that started it.
    /// An answer whose body is still arriving is offered under `key` (none: not offered) to
    /// the requests that come while it is held whole (`StreamingAnswers`).
    boost::asio::awaitable<FetchResult> fetch(std::shared_ptr<const Settings> settings,
                                              Request upstream_request,
                                              std::shared_ptr<Interest> interest,
                                              http::fields client_fields,
                                              std::shared_ptr<fleet::Peer> owner = nullptr,
                                              std::string key = {});

private:
    // pass_through, which judges the answer for a `remembered` key.
    boost::asio::awaitable<Answer> pass(
        const Settings& settings, const Request& request, const RequestContext& client,
        std::optional<std::chrono::steady_clock::time_point> deadline,
        const std::string* remembered);
    // Whether an answer with `response` fields, private for `why`, goes to no client but the
    // one that asked: private, no-store, Set-Cookie, or a Vary that nobody else matches (`*`,
    // or a field the proxy writes).
    static bool never_shared(const Settings& settings, PrivateAnswer why,
                             const http::fields& response);

    // What a TRACE or OPTIONS whose Max-Forwards reached 0 gets from this proxy: an empty 200
    // for OPTIONS, and for TRACE the request reflected without its credentials.
    std::shared_ptr<const PreparedResponse> final_recipient_answer(const Settings& settings,
                                                                   const Request& request) const;

    // The factory the map invokes when a request starts a fetch; it records that it did, so that
    // the request knows it did not join. The map invokes it within async_get_or_fetch, while the
    // client's request is alive, and the fetch copies what it needs; a join never builds a
    // request.
    // A fetch is in flight until its last byte: where an answer of the key still streams, and
    // is still whole, the factory joins it instead of going upstream (and `started` stays
    // false, so the request is a joiner, judged as one).
    // A class with a constructor rather than an aggregate: GCC 12 frees twice what a braced
    // aggregate owns when it is built inside a co_await expression, and the map refuses them.
    struct Fetch {
        Fetch(Handler* h, std::shared_ptr<const Settings> g, const Request* c,
              const RequestContext* x, bool* s, std::shared_ptr<fleet::Peer> o)
            : handler(h),
              settings(std::move(g)),
              client(c),
              context(x),
              started(s),
              owner(std::move(o)) {}

        // A join releases its factory uninvoked, so what only a fetch needs (its own key, the
        // key's interest) is found when the factory is invoked, not copied for every call.
        Handler* handler;
        std::shared_ptr<const Settings> settings;  // the starting request's
        const Request* client;
        const RequestContext* context;
        bool* started;
        std::shared_ptr<fleet::Peer> owner;  // the fleet member the fetch goes to, if not here

        boost::asio::awaitable<FetchResult> operator()();
    };

    // Calls the map; a fetch that was dropped as unwanted just as this client joined it is
    // started afresh, so that the client never receives another's giving up. The client's
    // place in the interest is given up before its handler runs, whatever it completes with
    // (cancellation included).
    template <class H>
    void coalesce(const std::string& key, InterestHold hold, std::shared_ptr<fleet::Peer> owner,
                  std::shared_ptr<const Settings> settings, const Request& request,
                  const RequestContext& client, bool& started, H handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::get_associated_executor(handler, map_.get_executor());
        Fetch factory{this, settings, &request, &client, &started, owner};
        // The retry after an abandoned fetch is rare: it builds the key again rather than every
        // call keeping a copy of it.
        auto done = [this, hold = std::move(hold), owner = std::move(owner),
                     settings = std::move(settings), &request, &client, &started,
                     handler = std::move(handler)](std::exception_ptr error,
                                                   FetchOutcome outcome) mutable {
            if (!error && !outcome.is_ok() &&
                outcome.error()->kind == ProxyError::Kind::abandoned) {
                const std::string again = key_of(*settings, request, client);
                coalesce(again, std::move(hold), std::move(owner), std::move(settings), request,
                         client, started, std::move(handler));
                return;
            }
            hold.reset();
            std::move(handler)(std::move(error), std::move(outcome));
        };
        map_.async_get_or_fetch(key, std::move(factory),
                                boost::asio::bind_cancellation_slot(
                                    slot, boost::asio::bind_executor(executor, std::move(done))));
    }

    // `fetch`, counting a step that resumed away from `home`, the thread of the request that
    // started it, as a hand-off (Stats::handoffs).
    boost::asio::awaitable<FetchResult> fetch_at_home(
        std::thread::id home, std::shared_ptr<const Settings> settings, Request request,
        std::shared_ptr<Interest> interest, http::fields client_fields,
        std::shared_ptr<fleet::Peer> owner, std::string key);

    // The fleet member that owns `key`, or null to fetch here. A request a member forwarded is
    // served here whatever this proxy thinks (see the definition).
    std::shared_ptr<fleet::Peer> route(const std::string& key, const Request& request,
                                       const RequestContext& client);
    // Whether `request` carries a hop mark that proves a member of the fleet sent it.
    bool from_a_member(const Request& request, const RequestContext& client) const;
    // What a forward to the owning peer came to: its answer, or where to fetch instead.
    struct Forwarded {
        std::optional<FetchResult> answer;
        bool next_owner = true;  // without an answer: the next-ranked member, or here at once
    };
    boost::asio::awaitable<Forwarded> forward(fleet::Peer& peer, const Request& request,
                                              const std::shared_ptr<Interest>& interest,
                                              const http::fields& client_fields,
                                              std::chrono::steady_clock::time_point deadline);

    // What the origin's answer to an upgrade comes to for the client.
    Upgraded upgraded(UpgradeResult&& result, const boost::asio::ip::tcp::endpoint& server);
    // The request as it goes upstream alone: its end-to-end fields, the forwarding fields and
    // its body.
    Request alone_request(const Settings& settings, const Request& request,
                          const RequestContext& client) const;
    // Counts and logs each failed attempt of `outcome`, and yields its result; `record` becomes
    // what the request's log says of it (the server of the last attempt, `took` since the
    // hand-over to the group), none when no server was usable.
    UpstreamResult settle(OriginGroup::Outcome outcome, std::chrono::steady_clock::duration took,
                          std::optional<UpstreamExchange>& record);

    CoalescingMap& map_;
    OriginGroup& origins_;
    Stats& stats_;
    // The request that goes upstream for a shared fetch that `request` starts.
    Request upstream_request(const Settings& settings, const Request& request,
                             const RequestContext& client) const;
    // How `request` from `client` is forwarded: whose forwarding fields are kept, what Host.
    Forwarding forwarding(const Settings& settings, const Request& request,
                          const RequestContext& client) const;

    std::string upstream_host_;
    UnsharedKeys unshared_{kRememberedKeys};
    InterestTable interests_;
    StreamingAnswers streaming_;
    fleet::Fleet* fleet_ = nullptr;
    const Readiness* readiness_ = nullptr;
};

/// The answer to a failed upstream exchange, marked with `Proxy-Status` (RFC 9209) as the
/// proxy's own, so that a peer forwarding to this proxy can tell it from an origin's 5xx.
std::shared_ptr<const PreparedResponse> make_error_response(const ProxyError& error);

/// A short plain-text response made by the proxy itself; an error (4xx but 412, 5xx) is marked
/// with `Proxy-Status` as `make_error_response`'s are.
std::shared_ptr<const PreparedResponse> make_text_response(unsigned status, std::string body);

}  // namespace inflight::proxy
