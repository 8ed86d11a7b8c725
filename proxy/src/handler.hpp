#pragma once

#include "access_log.hpp"
#include "coalescing_map.hpp"
#include "stats.hpp"
#include "upstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace inflight::proxy {

/// A response for the client and how it was obtained.
struct Answer {
    http::response<http::string_body> response;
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
class Handler {
public:
    Handler(CoalescingMap& map, UpstreamPool& pool, Stats& stats)
        : map_(map), pool_(pool), stats_(stats) {}

    /// Never throws for a failed upstream exchange: that becomes a 502 or 504.
    boost::asio::awaitable<Answer> handle(const http::request<http::string_body>& request);

    /// Whether `request` may share an upstream request with others.
    static bool is_coalescible(const http::request<http::string_body>& request);

    /// The key under which `request` is coalesced (see the class comment).
    static std::string key_of(const http::request<http::string_body>& request);

    /// The fetch that a coalesced request starts: one upstream exchange, its response shared.
    boost::asio::awaitable<FetchResult> fetch(http::request<http::string_body> request);

private:
    boost::asio::awaitable<Answer> coalesce(const http::request<http::string_body>& request);
    boost::asio::awaitable<Answer> pass_through(const http::request<http::string_body>& request);

    CoalescingMap& map_;
    UpstreamPool& pool_;
    Stats& stats_;
};

/// A short plain-text response made by the proxy itself.
http::response<http::string_body> make_text_response(unsigned status, unsigned version,
                                                     std::string body);

}  // namespace inflight::proxy
