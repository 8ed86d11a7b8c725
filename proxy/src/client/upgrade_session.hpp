#pragma once

#include "client/tunnel.hpp"
#include "client/tunnel_slots.hpp"
#include "config/settings.hpp"
#include "handler/handler.hpp"
#include "ops/route.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace inflight::proxy {

/// How serving an upgrade ended, for the access log and the metrics.
struct UpgradeServed {
    unsigned status = 0;         // 101 for a tunnel, else the answer's
    std::size_t bytes = 0;       // written to the client: head, answer or all that the tunnel sent
    std::size_t body_bytes = 0;  // of them, the answer's body or what the tunnel carried
    bool complete = false;       // the answer went out whole, or the tunnel ended cleanly
    Route route = Route::passed;
    std::optional<UpstreamExchange> upstream;  // the handshake with the origin server, if any
};

/// Serves a request for which `Handler::wants_tunnel` holds, on the connection that carried it,
/// which ends with it, under the `settings` the request started with (the client time-out bounds
/// writing the 101 or the answer, the idle time-out the tunnel): a 503 when `--max-tunnels` are
/// open; otherwise the origin's answer,
/// relayed, or its 101 and the tunnel. `buffer` holds what the client sent after its request,
/// which goes to the origin first. `open` points to the tunnel while it runs, so that the
/// server's shutdown can close it; `stopping` is read once the 101 is written, on the strand
/// that the shutdown's close runs on, so no tunnel starts after the shutdown passed.
/// `Stream` is the session's transport, clear or TLS (`net/client_stream.hpp`).
template <class Stream>
boost::asio::awaitable<UpgradeServed> serve_upgrade(
    Stream& stream, boost::beast::flat_buffer& buffer, const Settings& settings,
    const Request& request, const RequestContext& client, Handler& handler, TunnelSlots& slots,
    OpenTunnel*& open, const std::atomic<bool>& stopping);

extern template boost::asio::awaitable<UpgradeServed> serve_upgrade(
    PlainClientStream&, boost::beast::flat_buffer&, const Settings&, const Request&,
    const RequestContext&, Handler&, TunnelSlots&, OpenTunnel*&, const std::atomic<bool>&);
extern template boost::asio::awaitable<UpgradeServed> serve_upgrade(
    TlsClientStream&, boost::beast::flat_buffer&, const Settings&, const Request&,
    const RequestContext&, Handler&, TunnelSlots&, OpenTunnel*&, const std::atomic<bool>&);

}  // namespace inflight::proxy
