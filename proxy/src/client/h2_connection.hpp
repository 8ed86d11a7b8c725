#pragma once

#include "client/h2_frame_budget.hpp"
#include "config/settings_source.hpp"
#include "handler/handler.hpp"
#include "handler/request_context.hpp"
#include "ops/access_log.hpp"
#include "ops/stats.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace inflight::proxy {

/// What an HTTP/2 connection serves its requests with: the same handler, counters, log and
/// settings as the HTTP/1.1 session, and the proxy's drain flag.
struct H2Services {
    Handler& handler;
    Stats& stats;
    const AccessLog& log;
    const SettingsSource& settings;
    const std::atomic<bool>& stopping;
};

/// The bytes one write to an HTTP/2 client gathers: the frames the protocol serialised (copied
/// here), and the bodies' bytes, written from where they lie (a shared body's blocks, a whole
/// response) and held while the write lasts.
class H2Output {
public:
    void clear();
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void append_copy(const void* data, std::size_t n);
    void append_held(boost::asio::const_buffer bytes, std::shared_ptr<const void> hold);
    /// The buffers to write, valid until the next change.
    const std::vector<boost::asio::const_buffer>& buffers();

private:
    struct Piece {
        const char* external;  // null: `offset` into copied_
        std::size_t offset;
        std::size_t size;
    };
    std::string copied_;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> holds_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t size_ = 0;
};

/// One HTTP/2 connection from a client, without its I/O: frames in (`receive`), frames out
/// (`collect`), and each stream turned into a request for the handler, exactly as an HTTP/1.1
/// request is (the same key, sharing rules, coalescing and log). The transport is the session's
/// (`client/h2_session.hpp`); everything here runs on the connection's loop, the handler's
/// completions included, so nothing is locked.
///
/// Limits: at most `kMaxStreams` streams at once, and as many requests in service (a stream
/// reset while its request is served still counts, until the handler is done with it: beyond
/// that, REFUSED_STREAM); a request's fields within the proxy's
/// `max_header_bytes` (431 beyond) and its body within `max_body_bytes` (413), the bodies of
/// all its streams within `kBodiesPerConnection` of those (REFUSED_STREAM beyond); at most
/// `kMaxContinuations` CONTINUATION frames per header block. A client that resets streams,
/// pings, sends SETTINGS or empty DATA frames faster than its `FrameBudget`s allow gets GOAWAY
/// ENHANCE_YOUR_CALM. A stream whose request does not arrive within the header (then body)
/// time-out, or whose answer cannot be sent for the send time-out (its flow-control window, or
/// the connection's, stays closed), is reset alone; a connection without streams for the idle
/// time-out gets GOAWAY. On the proxy's drain: GOAWAY, the open streams finish, then the end
/// (`finished`). Server push is off.
///
/// Streams outlive their connection's I/O only in the coroutines serving them, which hold the
/// connection: `detach` (when the session ends) cancels what they wait for, and whatever they
/// answer afterwards goes nowhere.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    static constexpr std::uint32_t kMaxStreams = 100;
    static constexpr std::size_t kMaxContinuations = 8;
    /// The request bodies one connection holds at once, in `max_body_bytes`.
    static constexpr std::size_t kBodiesPerConnection = 4;
    /// The most one `collect` gathers.
    static constexpr std::size_t kWriteBatch = 256 * 1024;

    /// `wake` asks the session to `collect` again: frames are waiting.
    H2Connection(boost::asio::any_io_executor executor, H2Services services, RequestContext context,
                 std::function<void()> wake);
    ~H2Connection();
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    /// The settings the connection started with: its I/O time-outs.
    const Settings& settings() const noexcept { return *settings_; }

    /// Feeds bytes from the client; false when the connection must end (after the GOAWAY that
    /// says why, if any).
    bool receive(std::span<const char> bytes);
    /// Appends what is ready to send to `out`, up to about `kWriteBatch`.
    void collect(H2Output& out);
    /// Whether the client's bytes are still wanted.
    bool wants_read() const;
    /// Nothing more to read or write: the connection may close.
    bool finished() const;
    /// Looks at the time-outs and the drain; returns when to look again: soon while streams
    /// are open, less often while the connection idles.
    std::chrono::milliseconds tick(std::chrono::steady_clock::time_point now);
    /// The transport is gone: every stream's wait ends, and nothing more is sent.
    void detach();

private:
    struct Stream;
    struct Callbacks;

    Stream* stream_of(std::int32_t id) const;
    // Over budget: GOAWAY ENHANCE_YOUR_CALM.
    void calm_down();
    // The request is whole: checks it and hands it to the handler.
    void dispatch(const std::shared_ptr<Stream>& stream);
    boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream);
    // Sends `answer` on `stream` (HEADERS, then its body through the data provider).
    void respond(Stream& stream, Answer answer);
    void refuse(Stream& stream, unsigned status, std::string_view why);
    // Starts waiting for more of a shared body deferred on `stream`.
    void await_body(const std::shared_ptr<Stream>& stream);
    void reset(Stream& stream, std::uint32_t code);
    // Logs and counts the stream once, when it ends.
    void record(Stream& stream);
    void closed(std::int32_t id, std::uint32_t code);

    boost::asio::any_io_executor executor_;
    H2Services services_;
    RequestContext context_;
    std::function<void()> wake_;  // empty once detached
    std::shared_ptr<const Settings> settings_;
    std::uint64_t settings_seen_ = 0;
    nghttp2_session* session_ = nullptr;
    H2Output* out_ = nullptr;  // the output `collect` fills, while it runs
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::chrono::steady_clock::time_point last_active_;
    std::size_t bodies_held_ = 0;  // bytes of request bodies the streams hold
    std::uint32_t serving_ = 0;    // requests handed to the handler and not yet answered
    bool draining_ = false;        // GOAWAY sent for the drain
    bool broken_ = false;          // a fatal protocol error: nothing more is read
    FrameBudget resets_{200, 50};
    FrameBudget pings_{50, 10};
    FrameBudget settings_frames_{50, 10};
    FrameBudget empty_frames_{100, 50};
};

}  // namespace inflight::proxy
