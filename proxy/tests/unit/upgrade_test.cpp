/*
 * Checks both halves of a WebSocket upgrade: which client requests may become a tunnel, and which
 * upstream responses complete the switch. Each table row is a message head in text form, parsed by
 * a helper and handed to the predicate under test. The request side accepts websocket among other
 * offers, while the response side demands it alone.
 */
#include "http/upgrade.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "messages.hpp"

namespace inflight::proxy {
namespace {

using testing::request;
using testing::response_head;

TEST(Upgrade, OnlyAWebSocketHandshakeInHttp11IsTunnelled) {
    struct Case {
        const char* head;
        bool tunnelled;
    };
    // The HTTP/1.0 and POST rows differ from the first row only in version or method, so each
    // shows that one condition refusing by itself. Tokens are compared whole: websocketx does not
    // count as websocket.
    const std::vector<Case> cases{
        {"GET /ws HTTP/1.1\nHost: h\nUpgrade: websocket\nConnection: Upgrade", true},
        // Names and tokens compare without case; either list may hold more than one.
        {"GET /ws HTTP/1.1\nHost: h\nUpgrade: WebSocket\nConnection: keep-alive, upgrade", true},
        {"GET /ws HTTP/1.1\nHost: h\nUpgrade: h2c, websocket\nConnection: Upgrade, HTTP2-Settings",
         true},
        {"GET /ws HTTP/1.1\nHost: h\nUpgrade: websocket\nConnection: keep-alive\n"
         "Connection: Upgrade",
         true},
        // Connection must name the upgrade (RFC 9110 section 7.8).
        {"GET /ws HTTP/1.1\nHost: h\nUpgrade: websocket", false},
        {"GET /ws HTTP/1.1\nHost: h\nUpgrade: websocket\nConnection: keep-alive", false},
        {"GET /ws HTTP/1.1\nHost: h\nConnection: Upgrade", false},
        // HTTP/1.0's Upgrade is ignored; a handshake is a GET (RFC 6455 section 4.1).
        {"GET /ws HTTP/1.0\nHost: h\nUpgrade: websocket\nConnection: Upgrade", false},
        {"POST /ws HTTP/1.1\nHost: h\nUpgrade: websocket\nConnection: Upgrade", false},
        // h2c (removed by RFC 9113) and other protocols are served as HTTP/1.1.
        {"GET / HTTP/1.1\nHost: h\nUpgrade: h2c\nConnection: Upgrade, HTTP2-Settings\n"
         "HTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA",
         false},
        {"GET / HTTP/1.1\nHost: h\nUpgrade: TLS/1.2\nConnection: Upgrade", false},
        {"GET / HTTP/1.1\nHost: h\nUpgrade: websocketx\nConnection: Upgrade", false},
    };
    for (const auto& c : cases) {
        // Adds the head to a failure's output, since the expectation alone would not tell which
        // row failed.
        SCOPED_TRACE(c.head);
        EXPECT_EQ(is_websocket_upgrade(request(c.head)), c.tunnelled);
    }
}

TEST(Upgrade, OnlyASwitchToWebSocketAloneIsCarried) {
    struct Case {
        const char* head;
        bool carried;
    };
    // A response states the protocol chosen, so a second name refuses it, whether in the same
    // Upgrade line or in another one. Both fields are required, and so is status 101: a 200 with
    // the same fields is not a switch.
    const std::vector<Case> cases{
        {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade", true},
        {"HTTP/1.1 101 Switching Protocols\nUpgrade: WebSocket\nConnection: upgrade", true},
        {"HTTP/1.1 101 Switching Protocols\nUpgrade: h2c\nConnection: Upgrade", false},
        {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket, h2c\nConnection: Upgrade", false},
        {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nUpgrade: h2c\n"
         "Connection: Upgrade",
         false},
        {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket", false},
        {"HTTP/1.1 101 Switching Protocols\nConnection: Upgrade", false},
        {"HTTP/1.1 200 OK\nUpgrade: websocket\nConnection: Upgrade", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(switched_to_websocket(response_head(c.head)), c.carried);
    }
}

}  // namespace
}  // namespace inflight::proxy
