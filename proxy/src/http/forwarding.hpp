#pragma once

#include "http/sharing.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>
#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// What the proxy adds to a request it forwards, besides the client's own fields.
struct Forwarding {
    std::string_view peer;                         // the client's address, as the socket gave it
    std::string_view upstream_host;                // the origin's Host: `host` or `host:port`
    bool preserve_host = false;                    // send the client's Host instead (virtual hosts)
    std::string_view via_name = "inflight-proxy";  // this proxy in Via
};

/// Whether a field belongs to one connection (the fixed list and those its Connection names).
using IsHopByHop = std::function<bool(std::string_view name)>;

/// The header fields that go upstream for a fetch that `client` started and others may share:
/// the client's end-to-end fields in their order, less
/// - the hop-by-hop fields (`is_hop_by_hop`), and Expect, which the proxy answers itself;
/// - the preconditions (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since): the
///   fetch serves every client, and each client's own are judged against the answer (If-Range
///   stays: it only says whether Range applies, and goes with Range);
/// - the public cookies (`rules`), and Content-Length (a shared request has no body);
/// with Host the origin's (or the client's, with `preserve_host`), `Via` gaining this proxy
/// with the client's protocol version, `X-Forwarded-For` gaining the peer after whatever the
/// client sent (never passed on unchanged, so the origin always sees the real peer last), and
/// `X-Forwarded-Proto: http`, replacing the client's: the proxy knows only its own hop, and
/// speaks plain HTTP there.
http::fields forwarded_fields(const http::request_header<>& client, const Forwarding& how,
                              const SharingRules& rules, const IsHopByHop& is_hop_by_hop);

}  // namespace inflight::proxy
