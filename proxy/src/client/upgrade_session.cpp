#include "client/upgrade_session.hpp"

#include "answer/answer_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The proxy's own answer when every tunnel's place is taken: marked as the proxy's, as its
// other errors are (RFC 9209).
std::shared_ptr<const PreparedResponse> no_tunnel_left() {
    return std::make_shared<const PreparedResponse>(PreparedResponse::text(
        503, "503 Service Unavailable: too many WebSocket tunnels open\n",
        "text/plain; charset=utf-8",
        {{"Proxy-Status", "inflight-proxy; error=connection_limit_reached"}}));
}

// A 101 head as it goes to the client.
std::string serialise(const http::response_header<>& head) {
    std::ostringstream text;
    text << head;
    return std::move(text).str();
}

// Writes an answer that is not a switch, and ends the connection: bytes the client sent after
// its request may be the new protocol's already (RFC 9110 section 7.8 lets a client start once
// its request is sent), so nothing after it can be read as a request.
template <class Stream>
asio::awaitable<UpgradeServed> relay(Stream& stream, const Answer& answer,
                                     std::chrono::milliseconds timeout) {
    auto writing = write_response(stream, *answer.response, 11, false, timeout);
    const AnswerWritten written = co_await std::move(writing);
    co_return UpgradeServed{.status = answer.response->status(),
                            .bytes = written.bytes,
                            .body_bytes = written.body_bytes,
                            .complete = written.complete,
                            .route = answer.route,
                            .upstream = answer.upstream};
}

}  // namespace

template <class Stream>
asio::awaitable<UpgradeServed> serve_upgrade(Stream& stream, beast::flat_buffer& buffer,
                                             const Settings& settings, const Request& request,
                                             const RequestContext& client, Handler& handler,
                                             TunnelSlots& slots, OpenTunnel*& open,
                                             const std::atomic<bool>& stopping) {
    // Taken before the origin is asked, so that handshakes under way count against the limit.
    TunnelSlots::Slot slot = slots.take(settings.max_tunnels);
    if (!slot) {
        const Answer refused{no_tunnel_left(), Route::rejected};
        co_return co_await relay(stream, refused, settings.client_timeout);
    }
    auto upgrading = handler.upgrade(settings, request, client);
    Upgraded upgraded = co_await std::move(upgrading);
    if (!upgraded.switched)
        co_return co_await relay(stream, upgraded.answer, settings.client_timeout);

    const std::string head = serialise(upgraded.head);
    tcp_layer(stream).expires_after(settings.client_timeout);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(head), tuple_awaitable);
    tcp_layer(stream).expires_never();
    UpgradeServed served{.status = 101,
                         .bytes = written,
                         .route = Route::tunnel,
                         .upstream = upgraded.answer.upstream};
    if (ec || stopping.load()) co_return served;

    const auto early = buffer.data();
    const std::string_view from_client(static_cast<const char*>(early.data()), early.size());
    // The origin's side is its socket in clear, or the TLS stream of an https origin's connection.
    auto splice = [&](auto origin) -> asio::awaitable<void> {
        Tunnel<Stream, decltype(origin)> tunnel(stream, std::move(origin), settings.idle_timeout);
        open = &tunnel;
        struct Forget {
            OpenTunnel*& open;
            ~Forget() { open = nullptr; }
        } forget{open};
        auto running = tunnel.run(from_client, upgraded.switched->early);
        const auto spliced = co_await std::move(running);
        served.bytes += spliced.to_client;
        served.body_bytes = spliced.to_client;
        served.complete = spliced.clean;
    };
    if (upgraded.switched->secure) {
        auto splicing = splice(TlsOrigin{std::move(upgraded.switched->secure)});
        co_await std::move(splicing);
    } else {
        auto splicing = splice(
            plain_origin(std::move(upgraded.switched->socket), raw_socket(stream).get_executor()));
        co_await std::move(splicing);
    }
    buffer.consume(buffer.size());
    co_return served;
}

template asio::awaitable<UpgradeServed> serve_upgrade(PlainClientStream&, beast::flat_buffer&,
                                                      const Settings&, const Request&,
                                                      const RequestContext&, Handler&, TunnelSlots&,
                                                      OpenTunnel*&, const std::atomic<bool>&);
template asio::awaitable<UpgradeServed> serve_upgrade(TlsClientStream&, beast::flat_buffer&,
                                                      const Settings&, const Request&,
                                                      const RequestContext&, Handler&, TunnelSlots&,
                                                      OpenTunnel*&, const std::atomic<bool>&);

}  // namespace inflight::proxy
