#pragma once
// Upgrade (RFC 9110 section 7.8): which requests to switch protocols this proxy carries through
// as a tunnel, and whether the origin's 101 switched to what was asked.

#include <boost/beast/http/message.hpp>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// Whether `request` asks to become a WebSocket (RFC 6455 section 4.1): a GET in HTTP/1.1 whose
/// Upgrade lists `websocket` and whose Connection names `upgrade`. Anything else is served as
/// HTTP/1.1 with its Upgrade removed as hop-by-hop: an Upgrade that Connection does not name
/// (the RFC requires both), any Upgrade in HTTP/1.0 (which the RFC says to ignore), and every
/// other protocol, `h2c` among them (RFC 9113 removed that upgrade).
bool is_websocket_upgrade(const http::request_header<>& request);

/// Whether a 101 answer to such a request switched to `websocket` and said so in its Connection,
/// as a server that switches must; any other 101 is not one the proxy can carry.
bool switched_to_websocket(const http::response_header<>& response);

}  // namespace inflight::proxy
