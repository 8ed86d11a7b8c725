#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// What the origin answered, reduced to what the proxy hands on: the status, the headers it keeps
/// (see `UpstreamPool::exchange`) and the body, already de-chunked.
struct UpstreamResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

/// Why no response came from the origin. Each waiting client gets `status()` and `message()`.
struct ProxyError {
    enum class Kind {
        unreachable,  // connect refused or reset, nothing answered: 502
        timed_out,    // no complete response within the upstream time-out: 504
        malformed,    // the bytes were not an HTTP response: 502
        too_large,    // the response body exceeds the limit: 502
    };
    Kind kind = Kind::unreachable;
    std::string detail;

    unsigned status() const noexcept { return kind == Kind::timed_out ? 504 : 502; }
    std::string message() const;
};

using UpstreamResult = std::variant<UpstreamResponse, ProxyError>;

class UpstreamConnection;

/// A bounded pool of keep-alive connections to the one origin, shared by all threads.
///
/// At most `max_connections` exchanges run at once; an exchange that finds every connection busy
/// waits for one to be handed back. Each exchange runs on its connection's own strand.
class UpstreamPool {
public:
    struct Settings {
        std::chrono::milliseconds timeout;
        std::size_t max_connections;
        std::size_t max_body_bytes;
    };

    UpstreamPool(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint origin,
                 Settings settings);
    ~UpstreamPool();

    /// Sends `request` (its Host is set here) and yields the response or why none came. With
    /// `all_headers`, every end-to-end response header is kept; otherwise only those in
    /// `kept_headers` (the ones that describe the body). `timeout` bounds each attempt, connect
    /// to last byte. Never throws for network failures. A failure on a connection that had
    /// served an earlier exchange is retried once on a fresh one, since the origin may have
    /// closed it while idle.
    boost::asio::awaitable<UpstreamResult> exchange(http::request<http::string_body> request,
                                                    bool all_headers,
                                                    std::chrono::milliseconds timeout);

    /// The upstream time-out the pool was configured with.
    std::chrono::milliseconds timeout() const noexcept { return settings_.timeout; }

    const boost::asio::ip::tcp::endpoint& origin() const noexcept { return origin_; }

private:
    // Permits to run an exchange, one per connection that may be open; receiving one waits
    // while all are taken.
    using Permits = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::shared_ptr<UpstreamConnection> take_idle();
    void put_idle(std::shared_ptr<UpstreamConnection> connection);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::endpoint origin_;
    std::string host_header_;
    Settings settings_;
    Permits permits_;
    std::mutex mutex_;
    // Open connections with no exchange, the most recently used last: reusing it first lets the
    // others go quiet. Guarded by mutex_.
    std::vector<std::shared_ptr<UpstreamConnection>> idle_;
};

/// The response headers handed to every client of a coalesced request: those that describe the
/// body. Content-Encoding and Content-Range are among them because the request headers that
/// select them (Accept-Encoding, Range) are forwarded.
bool is_kept_header(std::string_view name);

/// Hop-by-hop headers, which belong to one connection and are never forwarded.
bool is_hop_by_hop(std::string_view name);

}  // namespace inflight::proxy
