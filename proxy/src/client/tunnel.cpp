#include "client/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace inflight::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The same connection, driven from `executor`.
tcp::socket rehome(tcp::socket socket, const tcp::socket::executor_type& executor) {
    tcp::socket moved(executor);
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return moved;  // already broken: the tunnel ends at its first read
    const auto handle = socket.release(ec);
    if (!ec) moved.assign(protocol, handle, ec);
    return moved;
}

}  // namespace

Tunnel::Tunnel(tcp::socket& client, tcp::socket origin, std::chrono::milliseconds idle_timeout)
    : client_(client),
      origin_(rehome(std::move(origin), client.get_executor())),
      idle_timeout_(idle_timeout),
      timer_(client.get_executor()),
      last_moved_(Clock::now()),
      up_{client_, origin_},
      down_{origin_, client_} {
    error_code ignored;
    // Frames are small and often answer each other: none waits for a fuller segment.
    origin_.set_option(tcp::no_delay(true), ignored);
}

void Tunnel::close() noexcept {
    ended_ = true;
    error_code ignored;
    // Both ways on both sockets: every read and write under way ends at once.
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    origin_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.cancel(ignored);
    origin_.cancel(ignored);
    timer_.cancel();
}

asio::awaitable<bool> Tunnel::pass_on(Direction& direction, std::string_view bytes) {
    direction.writing_since = Clock::now();
    auto [ec, n] = co_await asio::async_write(direction.to, asio::buffer(bytes), tuple_awaitable);
    direction.writing_since = Clock::time_point::max();
    direction.moved += n;
    if (n > 0) last_moved_ = Clock::now();
    if (ec) close();
    co_return !ec;
}

asio::awaitable<void> Tunnel::pump(Direction& direction, std::string_view early) {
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
        if (ec == asio::error::eof) {
            // This side is done sending; the other may still answer.
            error_code ignored;
            direction.to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) {
            close();
            co_return;
        }
    }
}

asio::awaitable<void> Tunnel::watch_idle() {
    for (;;) {
        // The earliest of: no byte moved for the time-out, a write waiting that long.
        auto due = last_moved_ + idle_timeout_;
        for (const Direction* d : {&up_, &down_})
            if (d->writing_since != Clock::time_point::max())
                due = std::min(due, d->writing_since + idle_timeout_);
        if (Clock::now() >= due) {
            close();
            co_return;
        }
        timer_.expires_at(due);
        auto [ec] = co_await timer_.async_wait(tuple_awaitable);
        if (ec || ended_) co_return;  // cancelled: the tunnel ended
    }
}

asio::awaitable<Tunnel::Spliced> Tunnel::run(std::string_view to_origin,
                                             std::string_view to_client) {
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
    origin_.close(ignored);
    co_return out;
}

}  // namespace inflight::proxy
