/*
 * Runs handshake_within over loopback sockets against a TLS client, a silent one and one speaking
 * plain HTTP. For each case two coroutines share one io_context: the server accepts and handshakes
 * under the time limit, while the client connects and plays its part. The server stores its result
 * and then cancels a timer the client waits on, which keeps the client's socket open until then.
 * The checks read the shared locals after run_for returns.
 */
#include "net/tls_handshake.hpp"

#include "net/ticket_keys.hpp"
#include "net/tls_client_context.hpp"
#include "net/tls_server_context.hpp"
#include "tls_testing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace inflight::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The server's limit. The TLS client gets 5s instead, so that this one decides the outcome.
constexpr auto kTimeout = 200ms;

TEST(TlsHandshake, APromptPeerIsServedAndASilentOneIsCutOffAtTheTimeOut) {
    auto& pki = testing::test_pki();
    auto server_context =
        TlsServerContext::load({pki.a}, std::make_shared<TicketKeys>(std::chrono::seconds(60)));
    auto client_context = make_upstream_tls_context({pki.root_file, false});
    enum class Client { tls, silent, plain_http };
    struct Case {
        Client client;
        // Not compared for plain HTTP, where the checks accept whatever error comes as long as it
        // isn't the timeout.
        error_code server_result;
        const char* what;
    };
    const Case cases[] = {
        {Client::tls, {}, "a TLS client"},
        {Client::silent, asio::error::timed_out, "a client that sends nothing"},
        {Client::plain_http, {}, "a client speaking plain HTTP"},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        // Serves as a signal: an expiry at the end of time doesn't come, so the wait ends when the
        // server cancels it.
        asio::steady_timer server_done(ioc, std::chrono::steady_clock::time_point::max());
        // Stays empty if the coroutine never got that far, which a default error_code, meaning
        // success, couldn't show.
        std::optional<error_code> server_result;
        std::optional<error_code> client_result;
        const auto started = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::steady_clock::duration::max();

        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                asio::ssl::stream<tcp::socket> stream(
                    co_await acceptor.async_accept(asio::use_awaitable), server_context->context());
                server_result =
                    co_await handshake_within(stream, asio::ssl::stream_base::server, kTimeout);
                elapsed = std::chrono::steady_clock::now() - started;
                server_done.cancel();
            },
            asio::detached);
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                asio::ssl::stream<tcp::socket> stream(ioc, *client_context);
                // Connects the bare socket. TLS begins with the handshake below, so the silent
                // client stops here and leaves the server waiting for a first byte.
                co_await stream.next_layer().async_connect(acceptor.local_endpoint(),
                                                           asio::use_awaitable);
                if (c.client == Client::tls) {
                    prepare_upstream_tls(stream.native_handle(), "a.test");
                    client_result =
                        co_await handshake_within(stream, asio::ssl::stream_base::client, 5s);
                } else if (c.client == Client::plain_http) {
                    // Written beneath the TLS layer, so the server reads HTTP text where a TLS
                    // record should start. 18 is the text without its closing null: 14 characters
                    // and two line ends.
                    co_await asio::async_write(stream.next_layer(),
                                               asio::buffer("GET / HTTP/1.1\r\n\r\n", 18),
                                               asio::use_awaitable);
                }
                // The connection stays open until the server has judged it.
                co_await server_done.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        // Returns as soon as both coroutines are done; 10s is the cap if one hangs.
        ioc.run_for(10s);

        ASSERT_TRUE(server_result.has_value()) << c.what;
        if (c.client == Client::plain_http) {
            EXPECT_TRUE(*server_result) << c.what;
            EXPECT_NE(*server_result, asio::error::timed_out) << c.what;
        } else {
            EXPECT_EQ(*server_result, c.server_result)
                << c.what << ": " << server_result->message();
        }
        if (c.client == Client::tls) {
            EXPECT_EQ(client_result, error_code{}) << c.what;
        }
        EXPECT_LT(elapsed, 5s) << c.what;
    }
}

}  // namespace
}  // namespace inflight::proxy
