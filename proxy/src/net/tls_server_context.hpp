#pragma once

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy {

class TicketKeys;

/// One certificate the TLS listener can present: a PEM file with the certificate and then the
/// chain up to (not including) the root, and a PEM file with its private key.
struct TlsCertificateFiles {
    std::string certificate;
    std::string key;
};

/// The TLS versions and ciphers the listener accepts. TLS 1.2 only with ECDHE key exchange and
/// AEAD ciphers (AES-GCM, ChaCha20-Poly1305): every session has forward secrecy and no CBC mode
/// remains to be padded into an oracle; every client from the last ten years offers one of
/// them. TLS 1.3's three suites are all of that kind. The server's order decides (a client
/// cannot steer the session to its weakest common suite), except that a client that puts
/// ChaCha20 first gets it: a phone without AES hardware is faster with it.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

/// The listener's TLS context, built from files once per load and immutable after: a reload
/// builds a new one, and each connection keeps the one it started with for its whole life by
/// holding this shared pointer (the context's callbacks read it), so nothing open is dropped.
///
/// A handshake gets the first certificate whose names (X509_check_host's rules: case, one
/// leading wildcard label) cover the client's server name; the first certificate without a
/// server name or a match. ALPN agrees on one of `kServerProtocols`; a client that offers none
/// of them is refused (RFC 7301's no_application_protocol). Session tickets are sealed with
/// the shared `TicketKeys`; no session is cached in the server.
class TlsServerContext {
public:
    struct Certificate;

    /// Reads every pair. Throws std::runtime_error whose message names the file at fault (a
    /// missing or unreadable file, a key that group or others may read, a key that does not
    /// match its certificate) and OpenSSL's reason, never a byte of a key.
    static std::shared_ptr<TlsServerContext> load(const std::vector<TlsCertificateFiles>& files,
                                                  std::shared_ptr<TicketKeys> ticket_keys);

    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    /// For `boost::asio::ssl::stream`; the stream's connection must hold this object.
    boost::asio::ssl::context& context() noexcept { return context_; }

    /// The index, in the files given to `load`, of the certificate for `server_name` (empty:
    /// the client sent none).
    std::size_t certificate_for(std::string_view server_name) const;

private:
    TlsServerContext(std::vector<Certificate> certificates, std::shared_ptr<TicketKeys> keys);
    static int choose_certificate(SSL* ssl, void* self);

    boost::asio::ssl::context context_;
    std::vector<Certificate> certificates_;
    std::shared_ptr<TicketKeys> ticket_keys_;
};

/// Reads a private key file, refusing one that group or others may read; for the message, the
/// file's path and mode. Throws std::runtime_error.
std::string read_private_key_file(const std::string& path);

}  // namespace inflight::proxy
