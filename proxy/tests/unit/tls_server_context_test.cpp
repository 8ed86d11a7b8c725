/*
 * Checks the server side of TLS: the choice of certificate, protocol versions, ciphers, ALPN,
 * session tickets, load errors and reloads. Most tests load a context from certificate files and
 * ticket keys, take a client SSL from Client and a server SSL from server_end, and let handshake
 * step the two against each other in memory. The ticket keys live outside the context behind a
 * shared pointer, so a context loaded anew with the same keys can open tickets the old one issued.
 */
#include "net/tls_server_context.hpp"
#include "net/ticket_keys.hpp"
#include "net/tls_client_context.hpp"
#include "tls_testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace inflight::proxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kRotation = 3600s;

// Makes new keys at each call, so a test that needs tickets to outlive a context must hold on to
// one pointer and pass it again.
std::shared_ptr<TicketKeys> ticket_keys() {
    return std::make_shared<TicketKeys>(kRotation);
}

// A client that trusts the test root and checks `host`, as the proxy's own upstream side does.
struct Client {
    std::shared_ptr<boost::asio::ssl::context> context =
        make_upstream_tls_context({test_pki().root_file, false});

    // The SSL takes its own reference to the OpenSSL context, so the result outlives the temporary
    // Client that most tests call this on.
    SslPtr connection(const std::string& host) const {
        SslPtr ssl(SSL_new(context->native_handle()));
        prepare_upstream_tls(ssl.get(), host);
        return ssl;
    }
};

// The SSL refers to the OpenSSL context and not to the TlsServerContext around it, so callers keep
// the latter while they use the result.
SslPtr server_end(TlsServerContext& server) {
    return SslPtr(SSL_new(server.context().native_handle()));
}

TEST(TlsServerContext, TheServerNameChoosesTheCertificateAndItsChainIsSent) {
    auto& pki = test_pki();
    // The order counts: the first certificate is also the one served when no name matches.
    auto server = TlsServerContext::load({pki.a, pki.b}, ticket_keys());
    struct Case {
        const char* host;       // what the client asks for and checks
        const char* presented;  // the certificate's common name
    };
    const Case cases[] = {
        {"a.test", "a.test"},     {"b.test", "b.test"},
        {"www.b.test", "b.test"},  // the wildcard, verified through the intermediate it sent
        {"WWW.B.TEST", "b.test"}, {"127.0.0.1", "a.test"},  // no server name: the first
    };
    for (const auto& c : cases) {
        auto client = Client().connection(c.host);
        auto end = server_end(*server);
        const auto result = handshake(client.get(), end.get());
        // Asked of the server's end, so it holds even for the address, where the client refuses
        // the certificate it was sent.
        EXPECT_EQ(common_name(SSL_get_certificate(end.get())), c.presented) << c.host;
        // No certificate names the address: only the names must verify.
        if (std::string_view(c.host) != "127.0.0.1") {
            EXPECT_TRUE(result.ok) << c.host << ": " << result.client_error;
            EXPECT_EQ(subject_name(client.get()), c.presented) << c.host;
        }
    }
    // Index 0 is pki.a, the fallback, and doesn't mean that a.test's certificate covers the name.
    EXPECT_EQ(server->certificate_for("c.test"), 0u);
    EXPECT_EQ(server->certificate_for("x.y.b.test"), 0u);  // a wildcard covers one label
}

TEST(TlsServerContext, OnlyTls12WithForwardSecretAeadCiphersAndTls13AreAccepted) {
    auto& pki = test_pki();
    auto server = TlsServerContext::load({pki.a}, ticket_keys());
    struct Case {
        int min, max;
        const char* ciphers;  // the client's TLS 1.2 list
        bool accepted;
        const char* server_reason;
    };
    // The third row offers two suites that each miss one condition: the first has ECDHE but no
    // AEAD cipher, the second has AES-GCM but no ECDHE. The fourth shows that a client allowing
    // TLS 1.1 is still served, at 1.2.
    const Case cases[] = {
        {TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0", false, "unsupported protocol"},
        {TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false, "unsupported protocol"},
        {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:AES128-GCM-SHA256", false,
         "no shared cipher"},
        {TLS1_1_VERSION, TLS1_2_VERSION, "DEFAULT:@SECLEVEL=0", true, ""},
        {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true, ""},
        {TLS1_3_VERSION, TLS1_3_VERSION, "DEFAULT", true, ""},
    };
    for (const auto& c : cases) {
        auto client = Client().connection("a.test");
        // Level 0 lifts OpenSSL's own ban on old versions and weak suites at the client, so that
        // the refusal comes from the server under test.
        SSL_set_security_level(client.get(), 0);
        ASSERT_EQ(SSL_set_min_proto_version(client.get(), c.min), 1);
        ASSERT_EQ(SSL_set_max_proto_version(client.get(), c.max), 1);
        // This list governs TLS 1.2 and below. TLS 1.3 suites are set apart from it, so the last
        // row's value has no effect on the outcome.
        ASSERT_EQ(SSL_set_cipher_list(client.get(), c.ciphers), 1);
        auto end = server_end(*server);
        const auto result = handshake(client.get(), end.get());
        EXPECT_EQ(result.ok, c.accepted) << c.ciphers << " up to " << c.max;
        if (c.accepted) {
            EXPECT_EQ(SSL_version(end.get()), c.max) << c.ciphers;
        } else {
            EXPECT_NE(result.server_error.find(c.server_reason), std::string::npos)
                << result.server_error;
        }
    }
}

TEST(TlsServerContext, TheServersCipherOrderDecidesUnlessTheClientPutsChaChaFirst) {
    auto& pki = test_pki();
    auto server = TlsServerContext::load({pki.a}, ticket_keys());
    struct Case {
        const char* ciphers;  // the client's TLS 1.2 list, its preference first
        const char* chosen;
    };
    // Both clients also offer AES128-GCM. In the first row the server takes it over the client's
    // favourite, AES256; in the second it gives way because ChaCha20 leads the client's list.
    const Case cases[] = {
        {"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases) {
        auto client = Client().connection("a.test");
        // Without this cap both ends would settle on TLS 1.3, where the list below doesn't apply.
        ASSERT_EQ(SSL_set_max_proto_version(client.get(), TLS1_2_VERSION), 1);
        ASSERT_EQ(SSL_set_cipher_list(client.get(), c.ciphers), 1);
        auto end = server_end(*server);
        ASSERT_TRUE(handshake(client.get(), end.get()).ok) << c.ciphers;
        EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(end.get())), c.chosen)
            << c.ciphers;
    }
}

TEST(TlsServerContext, AlpnPrefersHttp2AndRefusesAClientThatOffersNoneOfOurs) {
    auto& pki = test_pki();
    auto server = TlsServerContext::load({pki.a}, ticket_keys());
    struct Case {
        // In wire form, each name follows a byte with its length: 8 before http/1.1, 2 before h2.
        std::vector<unsigned char> offered;  // empty: no ALPN at all
        bool accepted;
        std::string agreed;
    };
    // The first row puts http/1.1 ahead of h2 and still gets h2, so the server's preference
    // decides and not the client's order.
    const Case cases[] = {
        {{8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'}, true, "h2"},
        {{8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, true, "http/1.1"},
        {{}, true, ""},
        {{6, 's', 'p', 'd', 'y', '/', '3'}, false, ""},
    };
    for (const auto& c : cases) {
        auto client = Client().connection("a.test");
        if (!c.offered.empty()) {
            // Unlike the other setters used here, this one returns 0 for success.
            ASSERT_EQ(
                SSL_set_alpn_protos(client.get(), c.offered.data(), unsigned(c.offered.size())), 0);
        }
        auto end = server_end(*server);
        const auto result = handshake(client.get(), end.get());
        EXPECT_EQ(result.ok, c.accepted) << c.offered.size();
        const unsigned char* agreed = nullptr;
        unsigned length = 0;
        // Leaves a null pointer and length 0 when nothing was agreed, which makes the empty string
        // below.
        SSL_get0_alpn_selected(client.get(), &agreed, &length);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(agreed), length), c.agreed);
        if (!c.accepted) {
            // The server is the side that refuses; the client learns the reason from the alert it
            // sends.
            EXPECT_NE(result.client_error.find("no application protocol"), std::string::npos)
                << result.client_error;
        }
    }
}

TEST(TlsServerContext, TicketsResumeUnderTheCurrentAndThePreviousKeyAndAcrossAReload) {
    auto& pki = test_pki();
    struct Case {
        int version;
        std::chrono::seconds later;  // from the first handshake to the second
        bool reload;                 // the second on a context loaded anew
        bool resumed;
    };
    // With a rotation of 3600s, a ticket used after 3601s was sealed under what is now the
    // previous key and still opens. After 7201s a second rotation has dropped that key as well.
    const Case cases[] = {
        {TLS1_3_VERSION, 0s, false, true},
        {TLS1_2_VERSION, 0s, false, true},
        {TLS1_3_VERSION, 0s, true, true},
        {TLS1_3_VERSION, kRotation + 1s, false, true},  // the previous key still opens it
        {TLS1_2_VERSION, kRotation + 1s, true, true},
        {TLS1_3_VERSION, 2 * kRotation + 1s, false, false},  // both keys replaced
        {TLS1_2_VERSION, 2 * kRotation + 1s, false, false},
    };
    for (const auto& c : cases) {
        auto now = std::chrono::steady_clock::now();
        // The keys read the time through this reference, so adding to now ages them without
        // waiting. OpenSSL's own clock, which dates the sessions, isn't moved.
        auto keys = std::make_shared<TicketKeys>(kRotation, [&now] { return now; });
        auto server = TlsServerContext::load({pki.a}, keys);
        SessionPtr session;
        {
            auto client = Client().connection("a.test");
            SSL_set_max_proto_version(client.get(), c.version);
            auto end = server_end(*server);
            ASSERT_TRUE(handshake(client.get(), end.get()).ok);
            // In TLS 1.3 the ticket comes after the handshake, so the client has to read something
            // before its session can be resumed.
            ASSERT_EQ(send(end.get(), client.get(), "hello"), "hello");
            EXPECT_FALSE(SSL_session_reused(client.get()));
            // Takes a reference of its own, so the session survives the client, which is freed at
            // the end of this block.
            session.reset(SSL_get1_session(client.get()));
            // OpenSSL keeps a session only from a connection that was closed in order.
            SSL_shutdown(client.get());
            // Guards the rows that expect no resumption: they would pass for the wrong reason if
            // the session had been unusable from the start.
            ASSERT_TRUE(session && SSL_SESSION_is_resumable(session.get()));
        }
        now += c.later;
        // The new context gets the same keys object. With fresh keys the ticket couldn't be opened
        // and the reload rows would fail.
        if (c.reload) server = TlsServerContext::load({pki.a}, keys);
        auto client = Client().connection("a.test");
        SSL_set_max_proto_version(client.get(), c.version);
        // Must come before the handshake, since the ticket is offered in the client's first
        // message.
        ASSERT_EQ(SSL_set_session(client.get(), session.get()), 1);
        auto end = server_end(*server);
        // Asserted for the rows without resumption too: a ticket that no longer opens must lead to
        // a full handshake and not to an error.
        ASSERT_TRUE(handshake(client.get(), end.get()).ok);
        EXPECT_EQ(bool(SSL_session_reused(client.get())), c.resumed)
            << c.version << " after " << c.later.count() << "s";
    }
}

// Handshakes on several threads share one context and its keys while the keys rotate: a ticket
// that can no longer be opened costs a full handshake, never a failed one.
TEST(TlsServerContext, HandshakesOnSeveralThreadsSurviveTheKeysRotatingUnderThem) {
    auto& pki = test_pki();
    // The keys' clock reads this from whichever thread is handshaking while thread 0 advances it,
    // hence the atomic.
    std::atomic<std::int64_t> seconds{0};
    const auto start = std::chrono::steady_clock::now();
    auto keys = std::make_shared<TicketKeys>(
        kRotation, [&] { return start + std::chrono::seconds(seconds.load()); });
    auto server = TlsServerContext::load({pki.a, pki.b}, keys);
    const Client client;
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those locals go.
        threads.emplace_back([&, t] {
            SessionPtr session;
            for (int round = 0; round < kRounds; ++round) {
                // One thread alone moves the clock, by half a period a round: 8 rounds of 1800s
                // make 14400s, or four rotations, while the others may still hold tickets from
                // earlier keys.
                if (t == 0) seconds += kRotation.count() / 2;
                // The host depends on the thread and not on the round, so a saved session is
                // offered again for the name it was made with.
                auto ssl = client.connection(t % 2 ? "a.test" : "www.b.test");
                if (session) SSL_set_session(ssl.get(), session.get());
                auto end = server_end(*server);
                // The byte sent from the server also makes the client read its tickets, so that
                // the session saved below can be resumed. A failed round keeps the session from
                // before.
                if (!handshake(ssl.get(), end.get()).ok || send(end.get(), ssl.get(), "x") != "x") {
                    ++failed;
                    continue;
                }
                session.reset(SSL_get1_session(ssl.get()));
                SSL_shutdown(ssl.get());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
}

// Every way a certificate's files can be wrong, each named by its file, none showing the key.
TEST(TlsServerContext, BadFilesAreRefusedByNameWithoutShowingTheKey) {
    auto& pki = test_pki();
    TempDir dir;
    // A file that can't be opened gives an empty string, so the search for key text below has
    // nothing to look for in the missing.key case.
    const auto key_text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The cases pair this key with pki.a's certificate, which it doesn't match. Expecting a
    // message about the mode or passphrase therefore also fixes the order: those checks come
    // before the match.
    const Issued other = issue({"other", "DNS:a.test"}, &pki.root);
    write_key(dir / "0644.key", other, 0644);
    write_key(dir / "0640.key", other, 0640);
    write_key(dir / "0604.key", other, 0604);
    write_key(dir / "locked.key", other, 0600, "a passphrase");
    std::filesystem::copy_file(pki.a.certificate, dir / "not-a-key.key");
    // Narrows the copy to its owner whatever mode it came with, so the refusal is about the
    // content and not the permissions.
    std::filesystem::permissions(dir / "not-a-key.key", std::filesystem::perms::owner_read);
    std::ofstream(dir / "garbage.pem") << "not a certificate\n";
    struct Case {
        TlsCertificateFiles files;
        std::string named;   // the file the message names
        std::string saying;  // and what it says of it
    };
    const std::string missing = dir / "missing.pem";
    const Case cases[] = {
        {{missing, pki.a.key}, missing, "No such file"},
        {{pki.a.certificate, dir / "missing.key"}, dir / "missing.key", "No such file"},
        {{dir / "garbage.pem", pki.a.key}, dir / "garbage.pem", "no start line"},
        {{pki.a.certificate, dir / "0644.key"}, dir / "0644.key", "(mode 0644)"},
        {{pki.a.certificate, dir / "0640.key"}, dir / "0640.key", "(mode 0640)"},
        {{pki.a.certificate, dir / "0604.key"}, dir / "0604.key", "(mode 0604)"},
        {{pki.a.certificate, dir / "locked.key"}, dir / "locked.key", "without a passphrase"},
        {{pki.a.certificate, dir / "not-a-key.key"}, dir / "not-a-key.key", "PEM"},
        {{pki.a.certificate, pki.b.key}, pki.b.key, "does not match"},
    };
    for (const auto& c : cases) {
        // Stays empty if load doesn't throw, and then both searches below fail, so a missing error
        // is caught as well.
        std::string message;
        try {
            // pki.b is sound and comes first, so the message has to pick out the second entry's
            // file.
            TlsServerContext::load({pki.b, c.files}, ticket_keys());
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
        EXPECT_NE(message.find(c.saying), std::string::npos) << message;
        const std::string key = key_text(c.files.key);
        for (std::size_t at = 0; at + 64 <= key.size(); at += 64) {
            const std::string line = key.substr(at, 64);
            if (line.find("-----") == std::string::npos) {
                EXPECT_EQ(message.find(line), std::string::npos) << "the key is in: " << message;
            }
        }
    }
}

TEST(TlsServerContext, AReloadServesTheNewCertificateWhileAnOpenConnectionKeepsTheOld) {
    auto& pki = test_pki();
    TempDir dir;
    const TlsCertificateFiles files{dir / "site.pem", dir / "site.key"};
    // Overwrites the same two paths, as a renewal in place does. Both certificates are valid for
    // a.test and differ in common name, which is how the checks tell them apart. Certificate and
    // key are both replaced before the next load, as a mixed pair would be refused.
    const auto install = [&](const std::string& name) {
        const Issued made = issue({name, "DNS:a.test"}, &pki.root);
        write_certificates(files.certificate, {&made});
        write_key(files.key, made);
    };
    auto keys = ticket_keys();
    install("first");
    auto current = TlsServerContext::load({files}, keys);

    // The open connection holds its context, as a session does.
    std::shared_ptr<TlsServerContext> held = current;
    auto old_client = Client().connection("a.test");
    auto old_end = server_end(*held);
    ASSERT_TRUE(handshake(old_client.get(), old_end.get()).ok);

    install("second");
    current = TlsServerContext::load({files}, keys);
    auto new_client = Client().connection("a.test");
    auto new_end = server_end(*current);
    ASSERT_TRUE(handshake(new_client.get(), new_end.get()).ok);
    EXPECT_EQ(subject_name(new_client.get()), "second");

    // Asked after the reload, so it shows that the open connection kept its certificate. The two
    // sends then show that data still flows both ways.
    EXPECT_EQ(subject_name(old_client.get()), "first");
    EXPECT_EQ(send(old_client.get(), old_end.get(), "still there"), "still there");
    EXPECT_EQ(send(old_end.get(), old_client.get(), "and back"), "and back");
}

}  // namespace
}  // namespace inflight::proxy
