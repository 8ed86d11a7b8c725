#include "client/tunnel.hpp"

#include "net/tls_close.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <type_traits>

namespace inflight::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The same connection, driven from `executor`.
ClientSocket rehome(tcp::socket socket, const ClientSocket::executor_type& executor) {
    ClientSocket moved(executor);
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return moved;  // already broken: the tunnel ends at its first read
    const auto handle = socket.release(ec);
    if (!ec) moved.assign(protocol, handle, ec);
    return moved;
}

// A side's stream ended: the end of stream, or a TLS client's connection closed without its
// close_notify, which here means the same.
bool is_end(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

PlainOrigin plain_origin(tcp::socket socket, const ClientSocket::executor_type& executor) {
    return PlainOrigin{rehome(std::move(socket), executor)};
}

template <class ClientStream, class Origin>
Tunnel<ClientStream, Origin>::Tunnel(ClientStream& client, Origin origin,
                                     std::chrono::milliseconds idle_timeout)
    : client_(client),
      origin_(std::move(origin)),
      idle_timeout_(idle_timeout),
      timer_(raw_socket(client).get_executor()),
      last_moved_(Clock::now()),
      up_{client_, origin_.stream()},
      down_{origin_.stream(), client_} {
    error_code ignored;
    // Frames are small and often answer each other: none waits for a fuller segment.
    origin_.raw().set_option(tcp::no_delay(true), ignored);
}

template <class ClientStream, class Origin>
void Tunnel<ClientStream, Origin>::close() noexcept {
    ended_ = true;
    error_code ignored;
    // Both ways on both sockets: every read and write under way ends at once.
    raw_socket(client_).shutdown(tcp::socket::shutdown_both, ignored);
    origin_.raw().shutdown(tcp::socket::shutdown_both, ignored);
    raw_socket(client_).cancel(ignored);
    origin_.raw().cancel(ignored);
    timer_.cancel();
}

template <class ClientStream, class Origin>
template <class From, class To>
asio::awaitable<bool> Tunnel<ClientStream, Origin>::pass_on(Direction<From, To>& direction,
                                                            std::string_view bytes) {
    direction.writing_since = Clock::now();
    auto [ec, n] = co_await asio::async_write(direction.to, asio::buffer(bytes), tuple_awaitable);
    direction.writing_since = Clock::time_point::max();
    direction.moved += n;
    if (n > 0) last_moved_ = Clock::now();
    if (ec) close();
    co_return !ec;
}

template <class ClientStream, class Origin>
template <class To>
asio::awaitable<void> Tunnel<ClientStream, Origin>::end_sending(To& to) {
    error_code ignored;
    if constexpr (std::is_same_v<To, ClientSocket>) {
        to.shutdown(tcp::socket::shutdown_send, ignored);
    } else if constexpr (std::is_same_v<To, PlainClientStream>) {
        to.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        // A TLS side hears a close_notify, within the idle time-out, and the tunnel ends, since
        // that side can no longer be read.
        auto closing = send_close_notify(to, idle_timeout_);
        co_await std::move(closing);
        tls_done_ = true;
        to.next_layer().socket().cancel(ignored);
    }
    co_return;
}

template <class ClientStream, class Origin>
template <class From, class To>
asio::awaitable<void> Tunnel<ClientStream, Origin>::pump(Direction<From, To>& direction,
                                                         std::string_view early) {
    if (!early.empty()) {
        auto writing = pass_on(direction, early);
        if (!co_await std::move(writing)) co_return;
    }
    for (;;) {
        auto [ec, n] = co_await direction.from.async_read_some(asio::buffer(direction.buffer),
                                                               tuple_awaitable);
        if (n > 0) {
            last_moved_ = Clock::now();
            auto writing = pass_on(direction, std::string_view(direction.buffer.data(), n));
            if (!co_await std::move(writing)) co_return;
        }
        if (is_end(ec)) {
            // This side is done sending; the other may still answer.
            auto ending = end_sending(direction.to);
            co_await std::move(ending);
            co_return;
        }
        if (ec) {
            // Once a TLS side was told the tunnel is over, the cancelled read of its side is
            // the expected end, not a failure.
            if (!tls_done_) close();
            co_return;
        }
    }
}

template <class ClientStream, class Origin>
asio::awaitable<void> Tunnel<ClientStream, Origin>::watch_idle() {
    for (;;) {
        // The earliest of: no byte moved for the time-out, a write waiting that long.
        auto due = last_moved_ + idle_timeout_;
        for (const Clock::time_point since : {up_.writing_since, down_.writing_since})
            if (since != Clock::time_point::max()) due = std::min(due, since + idle_timeout_);
        if (Clock::now() >= due) {
            close();
            co_return;
        }
        timer_.expires_at(due);
        auto [ec] = co_await timer_.async_wait(tuple_awaitable);
        if (ec || ended_) co_return;  // cancelled: the tunnel ended
    }
}

template <class ClientStream, class Origin>
asio::awaitable<typename Tunnel<ClientStream, Origin>::Spliced> Tunnel<ClientStream, Origin>::run(
    std::string_view to_origin, std::string_view to_client) {
    using namespace asio::experimental::awaitable_operators;
    // Built in named variables: GCC 12 destroys a temporary inside a suspending co_await twice.
    auto up = pump(up_, to_origin);
    auto down = pump(down_, to_client);
    auto both = std::move(up) && std::move(down);
    auto idle = watch_idle();
    auto splice = std::move(both) || std::move(idle);
    co_await std::move(splice);
    Spliced out;
    out.to_client = down_.moved;
    out.to_origin = up_.moved;
    out.clean = !ended_;
    error_code ignored;
    origin_.raw().close(ignored);
    co_return out;
}

template class Tunnel<PlainClientStream, PlainOrigin>;
template class Tunnel<TlsClientStream, PlainOrigin>;
template class Tunnel<PlainClientStream, TlsOrigin>;
template class Tunnel<TlsClientStream, TlsOrigin>;

}  // namespace inflight::proxy
