/*
 * Checks the client side of TLS towards an origin: which certificates it accepts, what reason it
 * gives for a refusal and which server name it sends. The main table goes through connect, which
 * builds both ends afresh, runs a handshake in memory and reduces it to an Outcome. Two more tests
 * cover a handshake that fails before a certificate is seen and a CA file that can't be read.
 */
#include "net/tls_client_context.hpp"
#include "net/ticket_keys.hpp"
#include "net/tls_server_context.hpp"
#include "tls_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace inflight::proxy {
namespace {

using namespace testing;

struct Outcome {
    bool ok = false;
    // Empty after a success but also after a failure with another cause, so read it together with
    // ok.
    std::optional<std::string> certificate_failure;
    std::string server_name;  // what the origin was asked for
};

Outcome connect(const UpstreamTlsSettings& settings, const std::string& host,
                const TlsCertificateFiles& presented) {
    auto origin =
        TlsServerContext::load({presented}, std::make_shared<TicketKeys>(std::chrono::seconds(60)));
    auto context = make_upstream_tls_context(settings);
    SslPtr client(SSL_new(context->native_handle()));
    // The host must be set before the handshake starts, as the server name travels in the client's
    // first message.
    prepare_upstream_tls(client.get(), host);
    SslPtr server(SSL_new(origin->context().native_handle()));
    Outcome outcome;
    outcome.ok = handshake(client.get(), server.get()).ok;
    outcome.certificate_failure = certificate_failure(client.get());
    // OpenSSL returns null when the client sent no server name, and a std::string can't be built
    // from null.
    const char* name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name);
    outcome.server_name = name ? name : "";
    return outcome;
}

TEST(UpstreamTls, TheOriginsCertificateMustChainToATrustedRootAndNameTheHost) {
    auto& pki = test_pki();
    const UpstreamTlsSettings trusted{pki.root_file, false};
    struct Case {
        const char* what;
        UpstreamTlsSettings settings;
        std::string host;
        TlsCertificateFiles presented;
        std::optional<std::string> failure;  // nothing: the handshake succeeds
        // Expected even where the certificate is refused, because the name is sent before the
        // certificate comes back.
        std::string server_name;
    };
    // The last row is wrong twice, expired a day ago and issued for a.test rather than c.test, and
    // still passes with verification off.
    const Case cases[] = {
        {"good", trusted, "a.test", pki.a, std::nullopt, "a.test"},
        {"through the intermediate", trusted, "www.b.test", pki.b, std::nullopt, "www.b.test"},
        {"expired", trusted, "a.test", pki.expired, "certificate has expired", "a.test"},
        {"self-signed", trusted, "a.test", pki.self_signed, "self-signed certificate", "a.test"},
        {"wrong name", trusted, "c.test", pki.a, "hostname mismatch", "c.test"},
        {"address", trusted, "127.0.0.1", pki.ip, std::nullopt, ""},
        {"wrong address", trusted, "127.0.0.2", pki.ip, "IP address mismatch", ""},
        {"a name is not an address", trusted, "127.0.0.1", pki.a, "IP address mismatch", ""},
        {"the system's store lacks the test root",
         {},
         "a.test",
         pki.a,
         "unable to get local issuer certificate",
         "a.test"},
        {"verification off", {pki.root_file, true}, "c.test", pki.expired, std::nullopt, "c.test"},
    };
    for (const auto& c : cases) {
        const auto outcome = connect(c.settings, c.host, c.presented);
        EXPECT_EQ(outcome.ok, !c.failure) << c.what;
        EXPECT_EQ(outcome.certificate_failure, c.failure) << c.what;
        EXPECT_EQ(outcome.server_name, c.server_name) << c.what;
    }
}

TEST(UpstreamTls, AFailureThatIsNotTheCertificatesIsNotReportedAsOne) {
    auto& pki = test_pki();
    auto context = make_upstream_tls_context({pki.root_file, false});
    SslPtr client(SSL_new(context->native_handle()));
    prepare_upstream_tls(client.get(), "a.test");
    // The origin speaks only TLS 1.1, which the proxy refuses to speak.
    auto origin =
        TlsServerContext::load({pki.a}, std::make_shared<TicketKeys>(std::chrono::seconds(60)));
    SslPtr server(SSL_new(origin->context().native_handle()));
    // Set on this one SSL, over the range from its context. The handshake ends before a
    // certificate is sent, so there is no verification failure to report.
    SSL_set_min_proto_version(server.get(), TLS1_1_VERSION);
    SSL_set_max_proto_version(server.get(), TLS1_1_VERSION);
    EXPECT_FALSE(handshake(client.get(), server.get()).ok);
    EXPECT_EQ(certificate_failure(client.get()), std::nullopt);
}

TEST(UpstreamTls, AnUnreadableCaFileIsNamed) {
    TempDir dir;
    const std::string missing = dir / "missing-ca.pem";
    try {
        // The file is read while the context is made, so a bad path shows here and not at the
        // first handshake.
        make_upstream_tls_context({missing, false});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("upstream CA " + missing), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace inflight::proxy
