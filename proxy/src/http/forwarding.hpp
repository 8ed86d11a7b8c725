#pragma once
// What the proxy sends upstream in place of a client's own fields: the hop's forwarding fields
// (Via, RFC 9110 section 7.6.3; X-Forwarded-For, X-Forwarded-Proto), what a client may not
// decide for others, and, for a fetch that others share, what is judged here instead.

#include "http/sharing.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// What the proxy adds to a request it forwards, besides the client's own fields.
struct Forwarding {
    std::string_view peer;                         // the client's address, as the socket gave it
    std::string_view upstream_host;                // the origin's Host: `host` or `host:port`
    bool preserve_host = false;                    // send the client's Host instead (virtual hosts)
    bool trusted = false;                          // the peer is a front end the operator trusts
    bool tls = false;                              // the request came over TLS
    std::string_view via_name = "inflight-proxy";  // this proxy in Via
};

/// Whether a field belongs to one connection (the fixed list and those its Connection names).
using IsHopByHop = std::function<bool(std::string_view name)>;

/// The header fields that go upstream for a request that goes through alone: the client's
/// end-to-end fields in their order, less
/// - the hop-by-hop fields (`is_hop_by_hop`), Expect, which the proxy answers itself, and
///   Content-Length, which is the body's as forwarded;
/// - every field whose name holds `_`: frameworks that read fields CGI-style fold `_` and `-`
///   into one, so `X_Forwarded_For` would reach them as the field the proxy writes;
/// - from a peer that is not `trusted`, the forwarding fields it sent (X-Forwarded-For,
///   X-Forwarded-Proto, X-Forwarded-Host, Forwarded): only a front end may say what it saw;
/// with Host the origin's (or the client's, with `preserve_host`), `Via` gaining this proxy with
/// the client's protocol version, `X-Forwarded-For` the peer (after a trusted front end's list),
/// and `X-Forwarded-Proto` what `forwarded_proto` says.
http::fields passed_fields(const http::request_header<>& client, const Forwarding& how,
                           const IsHopByHop& is_hop_by_hop);

/// The header fields that go upstream for a fetch that `client` started and others may share:
/// those of `passed_fields`, less
/// - the preconditions (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since): the
///   fetch serves every client, and each client's own are judged against the answer (If-Range
///   stays: it only says whether Range applies, and goes with Range);
/// - the public cookies (`rules`): one client's analytics cookies are not every client's.
http::fields forwarded_fields(const http::request_header<>& client, const Forwarding& how,
                              const SharingRules& rules, const IsHopByHop& is_hop_by_hop);

/// The `X-Forwarded-Proto` that goes upstream: a trusted front end's own, when it sent one the
/// proxy forwards; otherwise `https` for a request that came over TLS and `http` for the rest.
std::string forwarded_proto(const http::fields& client, const Forwarding& how,
                            const IsHopByHop& is_hop_by_hop);

/// The `X-Forwarded-Host` that goes upstream: a trusted front end's, or none.
std::optional<std::string> forwarded_host(const http::fields& client, const Forwarding& how,
                                          const IsHopByHop& is_hop_by_hop);

/// Whether the proxy writes or rewrites the request field `name` on what it forwards, so that
/// the origin saw the proxy's value, not the client's: Via, X-Forwarded-For, X-Forwarded-Proto,
/// X-Forwarded-Host, Forwarded, and Host unless the client's goes upstream (`preserve_host`).
/// An answer that varies on one of them is made for one client.
bool is_written_by_proxy(std::string_view name, bool preserve_host) noexcept;

/// Whether `name` is a field name the proxy never forwards in a request: one with `_`.
bool is_dropped_field_name(std::string_view name) noexcept;

}  // namespace inflight::proxy
