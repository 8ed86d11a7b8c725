#pragma once

#include "net/origin_stream.hpp"
#include "upstream/timeouts.hpp"
#include "upstream/upstream_tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

class BodyBudget;
class SharedBody;

/// One connection to the origin, as a state machine:
///
///     closed --connect, write, read--> busy --the answer ended cleanly--> idle --> busy ...
///                                          |--a 101 to an upgrade--------> switched
///                                          \--anything else----------------> closed
///
/// "Ended cleanly" is the only way back to `idle`: the final answer ended exactly where its
/// framing said, nothing was read beyond it, and both the request and the answer keep the
/// connection alive. Interim 1xx answers are read and dropped; a HEAD answer never has a body
/// read for it. An idle connection that received anything (stray bytes, the end of the stream)
/// is closed when it is next taken, never written to. Only one exchange at a time touches it,
/// on the connection's own loop. A connection that switched protocols speaks HTTP no more: its
/// socket is taken out (`take_switched`), or, to an https server, its TLS stream is used where it
/// is (`secure_stream`), and it never becomes idle again.
///
/// The body goes into a `SharedBody` as it arrives: `exchange` ends with the head and whatever
/// body came with it; when more is to come, `read_body` reads the rest, each read bounded by
/// the time-out on its own (an origin that keeps sending is served, however long it takes).
///
/// To an https server (`tls`), each new connection makes a TLS handshake within the connect
/// time-out, offering the server's last session, and checks the certificate's name; a reused
/// connection makes none. Every read and write goes through the TLS stream then, chosen by one
/// branch per operation: the plain path pays that branch and nothing else.
class UpstreamConnection {
public:
    enum class State {
        closed,    // no socket, or one that must not be used again
        idle,      // ended its last answer cleanly; may carry another request
        busy,      // an exchange is under way
        switched,  // the origin answered an upgrade with 101: the socket is no HTTP any more
    };

    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Head = boost::beast::http::response_header<>;
    using SecureStream = OriginTlsStream;

    /// What one attempt came to.
    struct Attempt {
        boost::system::error_code ec;         // set when no final answer was read
        std::string_view stage;               // where it failed: "connect", "handshake",
                                              // "write", "read"
        bool reused = false;                  // the connection had served an earlier answer
        bool answer_started = false;          // some byte of an answer arrived
        Head head;                            // the final answer's head, when `ec` is clear
        std::optional<std::uint64_t> length;  // its Content-Length, if it framed the body so
        std::shared_ptr<SharedBody> body;     // its body, complete or still arriving
        bool more = false;                    // `read_body` must read the rest
        bool switched = false;                // a 101 to a request that may switch; no body
    };

    /// What is left of a connection that switched protocols.
    struct Switched {
        boost::asio::ip::tcp::socket socket;  // a clear connection's; closed for a TLS one
        std::string early;  // bytes of the new protocol that came with the 101 (decrypted)
    };

    /// A closed connection on `executor`'s loop, where it stays. With a `source`, the connection
    /// leaves from that address (a fleet member connects to its peers from its own member
    /// address, which is what they know it by). With `tls`, the origin speaks https.
    explicit UpstreamConnection(const boost::asio::any_io_executor& executor,
                                std::optional<boost::asio::ip::address> source = std::nullopt,
                                std::shared_ptr<UpstreamTls> tls = nullptr);
    /// Takes over the socket of `idle`, an idle connection of another loop that nothing else
    /// touches any more, onto `executor`'s loop; `idle` is closed. A socket that cannot move is
    /// closed, and this connection with it; so is a TLS connection, whose state is bound to its
    /// stream (the next exchange makes a new one, resuming the session).
    UpstreamConnection(const boost::asio::any_io_executor& executor, UpstreamConnection& idle,
                       const boost::asio::ip::tcp& protocol);

    State state() const noexcept { return state_; }
    auto get_executor() { return stream_.get_executor(); }

    /// Sends `request` and reads the head of its final answer, reconnecting first unless the
    /// connection is idle and quiet: the connect, the write and the wait for the head each
    /// within its own time-out of `timeouts`, and all of them by `deadline`. The body keeps
    /// `retain` bytes whole (see `SharedBody`) and takes its memory from `budget` (none: not
    /// counted). A 101 is a broken origin, unless `may_switch` (the request asked to upgrade):
    /// then it ends the attempt `switched`. Run on the connection's loop.
    boost::asio::awaitable<Attempt> exchange(const boost::asio::ip::tcp::endpoint& origin,
                                             const Request& request, std::size_t retain,
                                             const UpstreamTimeouts& timeouts,
                                             std::chrono::steady_clock::time_point deadline =
                                                 std::chrono::steady_clock::time_point::max(),
                                             const std::shared_ptr<BodyBudget>& budget = nullptr,
                                             bool may_switch = false);

    /// The socket of a connection whose attempt ended `switched`, and what came after the 101;
    /// a clear connection is closed afterwards. A TLS one keeps its socket, bound to the
    /// session's state: the new protocol goes on through `secure_stream`, while this connection
    /// lives. Run on the connection's loop.
    Switched take_switched();

    /// Whether the connection speaks TLS (set once its handshake began).
    bool secure() const noexcept { return secure_.has_value(); }
    /// The TLS stream of a secure connection, for a tunnel once it switched. Only on its loop.
    SecureStream& secure_stream() noexcept { return *secure_; }

    /// Reads the rest of the body an `exchange` left `more` of, each read within `gap`; the body
    /// ends complete, or failed with the error returned. When the body's clients have all let
    /// go of it, reading stops and the connection is closed. Run on the connection's loop.
    boost::asio::awaitable<boost::system::error_code> read_body(std::chrono::milliseconds gap);

    /// Closes the socket; a pending attempt ends with an error. Run on the connection's loop.
    /// `graceful`: the connection is in step, so a TLS one says close_notify (without waiting
    /// for the reply) and its session stays fit to resume.
    void close(bool graceful = false) noexcept;

    /// Why the origin's certificate was refused, when the last attempt failed in its handshake
    /// for that reason (`certificate has expired`, `Hostname mismatch`...).
    const std::optional<std::string>& refused_certificate() const noexcept { return refused_; }

private:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    // Whether nothing arrived while the connection sat idle: no stray bytes, no end of stream.
    bool quiet();
    // Parses what the last read left in the buffer into the body; false on a parse error.
    bool drain(boost::system::error_code& ec);
    // The answer ended where its framing said: idle again if nothing else is amiss.
    void end_message();
    // The size of the body's next block.
    std::size_t block_hint() const;

    // Its handshake and a reused session, on the fresh connection `exchange` just opened.
    boost::asio::awaitable<boost::system::error_code> handshake();

    boost::beast::tcp_stream stream_;
    std::optional<boost::asio::ip::address> source_;
    std::shared_ptr<UpstreamTls> tls_;  // none: plain HTTP
    // Over `stream_`, from the connect of an https connection to its close.
    std::optional<SecureStream> secure_;
    bool session_kept_ = false;           // this connection's session went to `tls_` already
    std::optional<std::string> refused_;  // see `refused_certificate`
    // What a read took beyond the parser's need; anything left here when an answer ends
    // means the connection is out of step, so it is closed.
    boost::beast::flat_buffer buffer_;
    State state_ = State::closed;
    std::optional<Parser> parser_;      // the answer being read
    std::shared_ptr<SharedBody> body_;  // the producer's own handle
    BodyBudget* budget_ = nullptr;      // the body's, while it is read
    bool keep_alive_requested_ = false;
};

}  // namespace inflight::proxy
