#include "upstream/upstream_tls.hpp"

#include "net/ticket_keys.hpp"
#include "net/tls_client_context.hpp"
#include "net/tls_server_context.hpp"
#include "tls_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace inflight::proxy {
namespace {

using namespace testing;

// One origin whose ticket keys stay, and connections to it through one `UpstreamTls`.
struct Origin {
    std::shared_ptr<TlsServerContext> server = TlsServerContext::load(
        {test_pki().a}, std::make_shared<TicketKeys>(std::chrono::seconds(60)));
    UpstreamTls tls{make_upstream_tls_context({test_pki().root_file, false}), "a.test"};

    // A handshake offering the kept session, an answer read (which brings TLS 1.3's tickets),
    // and the session kept when `keep`; whether it resumed.
    bool connect(bool keep = true) {
        SslPtr client(SSL_new(tls.context().native_handle()));
        prepare_upstream_tls(client.get(), tls.host());
        tls.offer_session(client.get());
        SslPtr origin(SSL_new(server->context().native_handle()));
        EXPECT_TRUE(handshake(client.get(), origin.get()).ok);
        EXPECT_EQ(send(origin.get(), client.get(), "HTTP/1.1 200 OK"), "HTTP/1.1 200 OK");
        if (keep) tls.keep_session(client.get());
        const bool resumed = SSL_session_reused(client.get()) == 1;
        // Closed in step, as a pooled connection is, so the session stays fit to resume.
        SSL_set_shutdown(client.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        return resumed;
    }
};

TEST(UpstreamTls, ANewConnectionResumesTheSessionTheLastOneKept) {
    Origin origin;
    EXPECT_FALSE(origin.connect()) << "nothing to resume yet";
    EXPECT_TRUE(origin.connect());
    EXPECT_TRUE(origin.connect());
}

TEST(UpstreamTls, WithNoSessionKeptEveryHandshakeIsFull) {
    Origin origin;
    EXPECT_FALSE(origin.connect(false));
    EXPECT_FALSE(origin.connect(false));
}

TEST(UpstreamTls, ASessionOfAFailedHandshakeIsNeverKept) {
    Origin origin;
    // The origin's certificate is refused: no session comes of it.
    auto refused = TlsServerContext::load({test_pki().self_signed},
                                          std::make_shared<TicketKeys>(std::chrono::seconds(60)));
    SslPtr client(SSL_new(origin.tls.context().native_handle()));
    prepare_upstream_tls(client.get(), origin.tls.host());
    SslPtr server(SSL_new(refused->context().native_handle()));
    EXPECT_FALSE(handshake(client.get(), server.get()).ok);
    origin.tls.keep_session(client.get());
    EXPECT_FALSE(origin.connect()) << "a full handshake with the real origin";
    EXPECT_TRUE(origin.connect());
}

}  // namespace
}  // namespace inflight::proxy
