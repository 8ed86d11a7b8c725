#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace inflight::proxy {

/// One connection to the origin, as a state machine:
///
///     closed --connect, write, read--> busy --the answer ended cleanly--> idle --> busy ...
///                                          \--anything else----------------> closed
///
/// "Ended cleanly" is the only way back to `idle`: the final answer ended exactly where its
/// framing said, nothing was read beyond it, and both the request and the answer keep the
/// connection alive. Interim 1xx answers are read and dropped; a HEAD answer never has a body
/// read for it. An idle connection that received anything (stray bytes, the end of the stream)
/// is closed when it is next taken, never written to. Only one exchange at a time touches it,
/// on the connection's own strand.
class UpstreamConnection {
public:
    enum class State { closed, idle, busy };

    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    /// What one attempt came to.
    struct Attempt {
        boost::system::error_code ec;  // set when no final answer was read
        std::string_view stage;        // where it failed: "connect", "write", "read"
        bool reused = false;           // the connection had served an earlier answer
        bool answer_started = false;   // some byte of an answer arrived
        Response response;             // the final answer, when `ec` is clear
    };

    explicit UpstreamConnection(boost::asio::io_context& ioc);

    State state() const noexcept { return state_; }
    auto get_executor() { return stream_.get_executor(); }

    /// Sends `request` and reads its final answer within `timeout` (connect, write and read
    /// together), reconnecting first unless the connection is idle and quiet. A body beyond
    /// `body_limit` fails the attempt. Run on the connection's strand.
    boost::asio::awaitable<Attempt> exchange(const boost::asio::ip::tcp::endpoint& origin,
                                             const Request& request, std::size_t body_limit,
                                             std::chrono::milliseconds timeout);

    /// Closes the socket; a pending attempt ends with an error. Run on the connection's strand.
    void close() noexcept;

private:
    // Whether nothing arrived while the connection sat idle: no stray bytes, no end of stream.
    bool quiet();

    boost::beast::tcp_stream stream_;
    // What a read took beyond the parser's need; anything left here when an answer ends
    // means the connection is out of step, so it is closed.
    boost::beast::flat_buffer buffer_;
    State state_ = State::closed;
};

}  // namespace inflight::proxy
