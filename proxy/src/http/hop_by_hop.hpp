#pragma once
// What belongs to one connection and is never forwarded (RFC 9110, section 7.6.1), as pure
// functions over a message's fields, for requests and responses alike.

#include <boost/beast/http/fields.hpp>

#include <string_view>

namespace inflight::proxy {

/// Whether `name` is hop-by-hop whatever the message's `Connection` says: `Connection`,
/// `Proxy-Connection`, `Keep-Alive`, `TE`, `Transfer-Encoding`, `Upgrade`, `Trailer` (it
/// announces trailers of a framing that is redone per hop), and `Proxy-Authenticate` and
/// `Proxy-Authorization` (they address the proxy, never the next hop).
bool is_fixed_hop_by_hop(std::string_view name) noexcept;

/// Whether `name` is a connection-specific field that an HTTP/2 message never carries (RFC 9113,
/// section 8.2.2): `Connection`, `Proxy-Connection`, `Keep-Alive`, `Transfer-Encoding`,
/// `Upgrade`, and `TE` with any value but `trailers`.
bool is_connection_specific(std::string_view name, std::string_view value) noexcept;

/// Whether the `Connection` fields of `fields` name `name` as one of their options (names
/// compare case-insensitively; a list may be split over several `Connection` lines).
bool is_named_in_connection(const boost::beast::http::fields& fields, std::string_view name);

/// Whether `name` must not be forwarded from a message with `fields`: fixed or named.
bool is_hop_by_hop(const boost::beast::http::fields& fields, std::string_view name);

/// Removes every hop-by-hop field from `fields` (the fixed list, and each field that a
/// `Connection` line names, `Connection` itself last).
void remove_hop_by_hop(boost::beast::http::fields& fields);

}  // namespace inflight::proxy
