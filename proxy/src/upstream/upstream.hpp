#pragma once

#include "net/origin_stream.hpp"
#include "upstream/interest.hpp"
#include "upstream/timeouts.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace inflight::proxy {

namespace http = boost::beast::http;

class BodyBudget;
class SharedBody;

/// What the origin answered, reduced to what the proxy hands on: the status, its end-to-end
/// headers and the body, de-chunked, complete or still arriving.
struct UpstreamResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> length;  // the origin's Content-Length, when it framed the body
    bool closes = false;                  // the origin ends its connection after this answer
    std::shared_ptr<SharedBody> body;
};

/// Why no response came from the origin. Each waiting client gets `status()` and `message()`.
struct ProxyError {
    enum class Kind {
        unreachable,      // connect refused or reset, nothing answered: 502
        timed_out,        // a phase of the exchange took longer than its time-out: 504
        malformed,        // the bytes were not an HTTP response: 502
        too_large,        // the response head exceeds the limit: 502
        abandoned,        // dropped before it was sent: no client waited for it any more
        tls_certificate,  // the https origin's certificate was refused: 502
        tls_protocol,     // the TLS handshake with it failed otherwise: 502
    };
    ProxyError(Kind k = Kind::unreachable, std::string why = {}, std::string_view where = {})
        : kind(k), detail(std::move(why)), stage(where) {}

    Kind kind;
    std::string detail;
    std::string_view stage;       // where an attempt failed: "connect", "handshake", "write",
                                  // "read"; or none
    bool answer_started = false;  // some byte of an answer had arrived
    std::string reason;  // OpenSSL's words for a refused certificate (`certificate has expired`)

    unsigned status() const noexcept { return kind == Kind::timed_out ? 504 : 502; }
    std::string message() const;
};

using UpstreamResult = std::variant<UpstreamResponse, ProxyError>;

/// An upstream connection on which the origin switched protocols (a 101 to an upgrade): it
/// speaks HTTP no more, so it is the caller's alone, and never goes back to a pool.
struct SwitchedUpstream {
    http::response_header<> head;         // the 101 as the origin sent it
    boost::asio::ip::tcp::socket socket;  // a clear origin's
    std::string early;  // what the origin sent after its 101, before it was asked anything
    // An https origin's TLS stream (and `socket` is closed), which keeps its connection alive.
    std::shared_ptr<OriginTlsStream> secure;
};

using UpgradeResult = std::variant<UpstreamResponse, SwitchedUpstream, ProxyError>;

class UpstreamConnection;
class UpstreamTls;

/// A bounded pool of keep-alive connections to one origin server, for every event loop.
///
/// At most `max_connections` exchanges run at once, and at most as many connections are open,
/// across all loops: the limit is shared, not split, so that one busy loop may use all of it.
/// An exchange that finds every connection busy waits for one to be handed back, first come
/// first served, within its deadline. An exchange that nobody wants any more (see `Interest`) is
/// dropped before it is sent. Each exchange runs on its caller's loop, on a connection of that
/// loop: idle connections are kept per loop, and a loop that needs a connection when the limit
/// is reached takes over an idle one of another loop (its socket moves to this loop).
class UpstreamPool {
public:
    struct Settings {
        UpstreamTimeouts timeouts;
        std::size_t max_connections;
        std::size_t max_body_bytes;  // kept whole per answer; a larger body streams (SharedBody)
        std::shared_ptr<BodyBudget> budget;  // the process's memory for bodies; none: uncounted
    };

    /// How one exchange is run.
    struct Exchange {
        /// Bounds the exchange to the answer's head, the wait for a connection included; the
        /// phases' time-outs bound each step besides (the wait for a connection, by the
        /// first-byte time-out).
        std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::time_point::max();
        /// Who waits for the answer; none means the caller itself, to the end.
        std::shared_ptr<Interest> interest;
        /// The time-outs for this exchange (a reload may have changed them since the pool was
        /// made); none for the pool's.
        std::optional<UpstreamTimeouts> timeouts;
    };

    /// Connections are opened on the loop of each exchange's caller, not on `ioc`. With a
    /// `source`, every connection leaves from that address. With `tls`, the server speaks
    /// https: its connections make TLS handshakes, and share its last session.
    UpstreamPool(boost::asio::io_context& ioc, boost::asio::ip::tcp::endpoint origin,
                 Settings settings, std::optional<boost::asio::ip::address> source = std::nullopt,
                 std::shared_ptr<UpstreamTls> tls = nullptr);
    ~UpstreamPool();

    /// Sends `request` (its Host is set here, its hop-by-hop fields must be gone) and yields
    /// the response or why none came. Never throws for network failures. A failure before any
    /// byte of an answer arrived, on a connection that had served an earlier answer, is retried
    /// once on a fresh one when the request is idempotent and carries no body (RFC 9110,
    /// section 9.2.2): the origin may have closed the connection while it sat idle.
    boost::asio::awaitable<UpstreamResult> exchange(http::request<http::string_body> request,
                                                    Exchange how);

    /// Sends a request that asks to switch protocols (its Host is set here; its Upgrade and
    /// Connection are the caller's) on a fresh connection of its own: outside the pool's count,
    /// since a tunnel may hold it for hours, and never put back, since after a 101 it is no
    /// HTTP any more. One attempt on the caller's loop, each phase within its time-out of
    /// `timeouts` and all of them by `deadline`, never retried. A 101 yields the connection; any
    /// other answer is an answer, as from `exchange`, and its connection is closed once its body
    /// has been read.
    boost::asio::awaitable<UpgradeResult> upgrade(http::request<http::string_body> request,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  UpstreamTimeouts timeouts);

    /// Ends the exchanges that nobody waits for, now and whenever their last client leaves, and
    /// drops such exchanges before they are sent; the others run to their end. Any thread.
    void shutdown();

    /// The time-outs the pool was configured with, for exchanges that name none.
    const UpstreamTimeouts& timeouts() const noexcept { return settings_.timeouts; }

    const boost::asio::ip::tcp::endpoint& origin() const noexcept { return origin_; }

private:
    struct Pending;

    // A place in the pool and the connection it holds: on release the connection goes back to
    // its loop's idle list if it ended its answer cleanly (first, so that the next exchange finds
    // it), or is counted closed; then the place.
    struct Lease {
        Lease(UpstreamPool& p, std::shared_ptr<UpstreamConnection> c)
            : pool(&p), connection(std::move(c)) {}
        Lease(Lease&& other) noexcept
            : pool(std::exchange(other.pool, nullptr)), connection(std::move(other.connection)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        UpstreamPool* pool;
        std::shared_ptr<UpstreamConnection> connection;
    };

    // Connections kept idle on one loop.
    struct Idle {
        const void* loop;
        std::vector<std::shared_ptr<UpstreamConnection>> connections;
    };

    static boost::asio::awaitable<void> read_rest(Lease lease, std::chrono::milliseconds gap);
    static boost::asio::awaitable<void> read_rest_alone(
        std::shared_ptr<UpstreamConnection> connection, std::chrono::milliseconds gap);

    boost::asio::awaitable<UpstreamResult> run(http::request<http::string_body> request,
                                               Exchange how, std::shared_ptr<Pending> pending,
                                               boost::asio::any_io_executor executor);
    boost::asio::awaitable<std::optional<ProxyError>> acquire(
        std::shared_ptr<Pending> pending, std::chrono::steady_clock::time_point deadline);
    void release();
    void abandon(Pending& pending);  // under mutex_
    // An idle connection of the executor's loop, a new one there, or at the limit another
    // loop's idle one moved there.
    std::shared_ptr<UpstreamConnection> connection_for(
        const boost::asio::any_io_executor& executor);
    // Back to its loop's idle list when it ended cleanly; counted closed otherwise.
    void give_back(std::shared_ptr<UpstreamConnection> connection);
    Idle& idle_of(const void* loop);  // under mutex_

    boost::asio::ip::tcp::endpoint origin_;
    std::string host_header_;
    Settings settings_;
    std::optional<boost::asio::ip::address> source_;
    std::shared_ptr<UpstreamTls> tls_;  // none: plain HTTP
    std::mutex mutex_;
    // Everything below is guarded by mutex_.
    std::size_t available_;  // connections that may still be opened or taken
    // Exchanges waiting for a connection, in order of arrival.
    std::deque<std::shared_ptr<Pending>> queue_;
    // Every exchange under way, for shutdown.
    std::list<std::shared_ptr<Pending>> pending_;
    bool stopping_ = false;
    std::size_t open_ = 0;  // connections open, busy or idle, on every loop
    // Per loop, open connections with no exchange, the most recently used last: reusing it
    // first lets the others go quiet.
    std::vector<Idle> idle_;
};

/// Whether a request with `method` may be sent again without changing what it does (RFC 9110,
/// section 9.2.2).
bool is_idempotent(http::verb method) noexcept;

}  // namespace inflight::proxy
