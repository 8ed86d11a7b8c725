#pragma once

#include "answer/prepared_response.hpp"
#include "handler/coalescing_map.hpp"
#include "ops/access_log.hpp"
#include "ops/stats.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace inflight::proxy {

using Request = http::request<http::string_body>;

/// A response for the client and how it was obtained. The response may be shared with other
/// clients; each writes it with its own version and Connection line.
struct Answer {
    std::shared_ptr<const PreparedResponse> response;
    Route route;
};

/// Turns one client request into a response: the stats page, a coalesced GET or HEAD, or a
/// request passed straight through.
///
/// GET and HEAD without credentials are coalesced. Their key is the method, the target byte for
/// byte and the request headers that select a representation (Accept, Accept-Encoding,
/// Accept-Language, Range); exactly those headers are forwarded, so nothing else a client sends
/// can change the shared response. HEAD has its own key and is forwarded as HEAD. Everything
/// else (other methods, Authorization or Cookie present) goes through alone with all its
/// end-to-end headers and body, and its response comes back with all of its own.
///
/// A coalesced response is serialised once per fetch (`PreparedResponse`), and every client of
/// the fetch writes that same copy.
class Handler {
public:
    /// `pass_through_timeout` bounds a request that goes through alone, connect to last byte.
    Handler(CoalescingMap& map, UpstreamPool& pool, Stats& stats,
            std::chrono::milliseconds pass_through_timeout)
        : map_(map), pool_(pool), stats_(stats), pass_through_timeout_(pass_through_timeout) {}

    /// Whether `request` asks for the proxy's own counters.
    static bool is_stats_page(const Request& request);
    /// The counters as JSON, never cached.
    Answer stats_page() const;

    /// Whether `request` may share an upstream request with others.
    static bool is_coalescible(const Request& request);

    /// The key under which `request` is coalesced (see the class comment).
    static std::string key_of(const Request& request);

    /// Joins the fetch in flight for `request`'s key, or starts it; completes with
    /// `void(std::exception_ptr, FetchOutcome)` as the map does, and is cancelled through the
    /// token's cancellation slot as a map call is. The call reaches the map when the token
    /// initiates it: `request` and `started` must live until then, and `started` is set when
    /// this call started the fetch. Counts the request as a join when it did not.
    template <class Token>
    auto async_coalesce(const Request& request, bool& started, Token&& token) {
        auto initiate = [this, &request, &started](auto handler) {
            const std::string key = key_of(request);
            Fetch factory{this, &request, &started};
            map_.async_get_or_fetch(key, std::move(factory), std::move(handler));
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

    /// Never throws for a failed upstream exchange: that becomes a 502 or 504.
    boost::asio::awaitable<Answer> pass_through(const Request& request);

    /// The fetch that a coalesced request starts: one upstream exchange, its response prepared
    /// once for all its clients.
    boost::asio::awaitable<FetchResult> fetch(Request upstream_request);

private:
    // The factory the map invokes when a request starts a fetch; it records that it did, so that
    // the request knows it did not join. The map invokes it within async_get_or_fetch, while the
    // client's request is alive, and the fetch copies what it needs; a join never builds a
    // request.
    struct Fetch {
        Handler* handler;
        const Request* client;
        bool* started;

        boost::asio::awaitable<FetchResult> operator()();
    };

    CoalescingMap& map_;
    UpstreamPool& pool_;
    Stats& stats_;
    std::chrono::milliseconds pass_through_timeout_;
};

/// A short plain-text response made by the proxy itself.
std::shared_ptr<const PreparedResponse> make_text_response(unsigned status, std::string body);

}  // namespace inflight::proxy
