/*
 * Builds the TLS context for origin connections and readies each connection made from it. The
 * context holds what connections share: versions, ciphers, trust roots and whether to verify. The
 * host to match is set on each connection, and the verification result is read back from that same
 * connection.
 */
#include "net/tls_client_context.hpp"

#include "net/tls_server_context.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include <stdexcept>

namespace inflight::proxy {

namespace {

// Reports the oldest queued error and drops the rest. The queue belongs to the thread, so callers
// also clear it before their own calls, lest a stale entry be reported.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_upstream_tls_context(
    const UpstreamTlsSettings& settings) {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1)
        throw std::runtime_error("TLS to the origin: the protocol settings: " + openssl_reason());
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Returns before any roots are loaded, so ca_file is not even read in this mode.
    if (settings.skip_verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A given file replaces the system's store; the two are not combined.
    if (!settings.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, settings.ca_file.c_str(), nullptr) != 1)
            throw std::runtime_error("upstream CA " + settings.ca_file + ": " + openssl_reason());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        throw std::runtime_error("TLS to the origin: the system's certificate store: " +
                                 openssl_reason());
    }
    return context;
}

void prepare_upstream_tls(SSL* ssl, std::string_view host) {
    const std::string name(host);
    boost::system::error_code not_address;
    boost::asio::ip::make_address(name, not_address);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    ERR_clear_error();
    if (!not_address) {
        // An address is matched against the certificate's IP entries, never its DNS names.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
            throw std::runtime_error("TLS to the origin " + name + ": " + openssl_reason());
        return;
    }
    // "*.example.com" can still match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call tells the server which name is wanted, the second makes verification check
    // it.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
        throw std::runtime_error("TLS to the origin " + name + ": " + openssl_reason());
}

std::optional<std::string> certificate_failure(const SSL* ssl) {
    // With verification off, a recorded failure did not stop the handshake.
    if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return std::nullopt;
    const long result = SSL_get_verify_result(ssl);
    // Also the value when no certificate arrived.
    if (result == X509_V_OK) return std::nullopt;
    return X509_verify_cert_error_string(result);
}

}  // namespace inflight::proxy
