#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace inflight::proxy {

/// The application protocols the TLS listener speaks, most preferred first (RFC 7301's names):
/// HTTP/2, which carries many requests on one connection, then HTTP/1.1.
inline constexpr std::string_view kServerProtocols[] = {"h2", "http/1.1"};

/// The protocol to agree on: the first of `ours` that the client's list `offered` names (the
/// ClientHello's wire form: each name preceded by its length in one byte). The view points into
/// `offered`. Nothing when no name matches or the list is malformed.
std::optional<std::string_view> select_alpn(std::span<const unsigned char> offered,
                                            std::span<const std::string_view> ours);

}  // namespace inflight::proxy
