#include "client/h2_session.hpp"

#include "net/client_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <chrono>

namespace inflight::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// How long the proxy reads on after it sent the GOAWAY that ends a connection.
constexpr std::chrono::milliseconds kLinger{1000};

// What one read takes from the client at most.
constexpr std::size_t kReadSize = 16 * 1024;

// Wakes the writer; a wake while it writes is kept for when it looks again.
struct Kick {
    explicit Kick(const asio::any_io_executor& executor) : timer(executor) {}
    void operator()() {
        kicked = true;
        timer.cancel();
    }
    asio::awaitable<void> wait() {
        if (!kicked) {
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(tuple_awaitable);
        }
        kicked = false;
    }
    asio::steady_timer timer;
    bool kicked = true;
};

template <class Stream>
asio::awaitable<void> read_loop(Stream& stream, H2Connection& connection, Kick& kick) {
    std::array<char, kReadSize> buffer;
    for (;;) {
        if (!connection.wants_read()) {
            // Nothing more is read; the writer ends the connection once it has sent the rest.
            asio::steady_timer never(stream.get_executor(), asio::steady_timer::time_point::max());
            co_await never.async_wait(tuple_awaitable);
            co_return;
        }
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (ec) co_return;
        connection.receive({buffer.data(), n});
        kick();
    }
}

template <class Stream>
asio::awaitable<void> write_loop(Stream& stream, H2Connection& connection, Kick& kick) {
    using namespace asio::experimental::awaitable_operators;
    H2Output out;
    asio::steady_timer timer(stream.get_executor());
    const auto timeout = connection.settings().client_send_timeout;
    for (;;) {
        out.clear();
        connection.collect(out);
        if (out.empty()) {
            if (connection.finished()) co_return;
            co_await kick.wait();
            continue;
        }
        timer.expires_after(timeout);
        // Named, not temporaries: GCC 12 destroys a temporary inside a suspending co_await twice.
        auto writing = asio::async_write(stream, out.buffers(), tuple_awaitable);
        auto waiting = timer.async_wait(tuple_awaitable);
        auto either = std::move(writing) || std::move(waiting);
        auto done = co_await std::move(either);
        // The time-out came first, or the write failed: the client is not reading.
        if (done.index() != 0 || std::get<0>(std::get<0>(done))) co_return;
    }
}

// Reads and drops what the client sends, to its end.
template <class Stream>
asio::awaitable<void> discard(Stream& stream) {
    std::array<char, kReadSize> buffer;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (ec) co_return;
    }
}

asio::awaitable<void> tick_loop(const asio::any_io_executor& executor, H2Connection& connection) {
    asio::steady_timer timer(executor);
    std::chrono::milliseconds next{100};
    for (;;) {
        timer.expires_after(next);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec) co_return;
        next = connection.tick(std::chrono::steady_clock::now());
    }
}

}  // namespace

bool starts_h2_preface(std::string_view bytes) noexcept {
    if (bytes.size() >= kH2Preface.size()) return bytes.starts_with(kH2Preface);
    return bytes.size() >= 4 && kH2Preface.starts_with(bytes);
}

template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::span<const char> first, H2Services services,
                               RequestContext context) {
    using namespace asio::experimental::awaitable_operators;
    const asio::any_io_executor executor = stream.get_executor();
    Kick kick(executor);
    auto connection =
        std::make_shared<H2Connection>(executor, services, std::move(context), [&kick] { kick(); });
    // The streams' coroutines may hold the connection longer; they find it detached.
    struct Detach {
        H2Connection& connection;
        ~Detach() { connection.detach(); }
    } detach{*connection};
    // Whatever comes of them (a GOAWAY, say), the loops below carry it out.
    connection->receive(first);
    auto reading = read_loop(stream, *connection, kick);
    auto writing = write_loop(stream, *connection, kick);
    auto ticking = tick_loop(executor, *connection);
    // Whichever ends first ends the connection: the client went, the writer is done or stuck.
    auto all = std::move(reading) || std::move(writing) || std::move(ticking);
    const auto ended = co_await std::move(all);
    if (ended.index() != 1 || !connection->finished()) co_return;
    // The proxy ended it, with a GOAWAY: what the client still sends is read and dropped for a
    // moment, so that the close does not reset the connection before the client reads why.
    error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                             ignored);
    asio::steady_timer linger(executor, kLinger);
    auto draining = discard(stream);
    auto waiting = linger.async_wait(tuple_awaitable);
    auto either = std::move(draining) || std::move(waiting);
    co_await std::move(either);
}

template asio::awaitable<void> serve_h2<PlainClientStream>(PlainClientStream&,
                                                           std::span<const char>, H2Services,
                                                           RequestContext);
template asio::awaitable<void> serve_h2<TlsClientStream>(TlsClientStream&, std::span<const char>,
                                                         H2Services, RequestContext);

}  // namespace inflight::proxy
