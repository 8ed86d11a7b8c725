#pragma once

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// How the proxy checks an https origin's certificate.
struct UpstreamTlsSettings {
    std::string ca_file;       // PEM roots to trust; empty: the system's store
    bool skip_verify = false;  // accept any certificate: only by the operator's explicit choice
};

/// The context for connections to an https origin: TLS 1.2 or 1.3, the peer's certificate
/// verified against `ca_file` or the system's store unless `skip_verify`. Throws
/// std::runtime_error naming the CA file that cannot be read.
std::shared_ptr<boost::asio::ssl::context> make_upstream_tls_context(
    const UpstreamTlsSettings& settings);

/// Prepares one connection to `host` (a DNS name, or an IP address without brackets): the
/// server name sent for a name (RFC 6066 sends none for an address), and the certificate
/// required to name that host or that address. Call before the handshake. Throws
/// std::runtime_error when OpenSSL refuses the name.
void prepare_upstream_tls(SSL* ssl, std::string_view host);

/// Why the origin's certificate was refused, after a failed handshake on `ssl` (`certificate
/// has expired`, `Hostname mismatch`...); nothing when the handshake failed for another reason.
std::optional<std::string> certificate_failure(const SSL* ssl);

}  // namespace inflight::proxy
