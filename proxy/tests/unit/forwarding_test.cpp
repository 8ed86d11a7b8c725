/*
 * Checks which header fields the proxy sends to the origin for a client's request. Each case
 * parses a request head, passes it through `forwarded_fields` with the forwarding settings, the
 * sharing rules and a hop-by-hop predicate, and flattens the result to name and value pairs.
 * Comparing whole lists also catches reordered, repeated or unexpected fields.
 */
#include "http/forwarding.hpp"

#include "messages.hpp"

#include <boost/beast/core/string.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace inflight::proxy {
namespace {

using testing::request;
using Lines = std::vector<std::pair<std::string, std::string>>;

// A stand-in for the hop-by-hop rule, which is not this file's to test.
bool hop(std::string_view name) {
    return boost::beast::iequals(name, "Connection") || boost::beast::iequals(name, "TE") ||
           boost::beast::iequals(name, "X-Named-In-Connection");
}

// Copies names and values into strings, so the result outlives the request and the fields, and
// keeps their order and spelling.
Lines forwarded(const char* head, const Forwarding& how, const SharingRules& rules = {}) {
    Lines lines;
    for (const auto& f : forwarded_fields(request(head), how, rules, hop))
        lines.emplace_back(f.name_string(), f.value());
    return lines;
}

TEST(Forwarding, WhatGoesUpstreamForASharedFetch) {
    // The first value is the client's address, which ends up last in X-Forwarded-For; the second
    // becomes Host.
    const Forwarding how{"192.0.2.7", "origin.internal:8000"};
    struct Case {
        const char* head;
        Lines expected;
    };
    const Case cases[] = {
        // End-to-end fields pass in their order; Host is the origin's; the proxy's own last.
        {"GET /x HTTP/1.1\nHost: public.example\nUser-Agent: ua\nOrigin: https://o\n"
         "X-Custom: 1\nAccept-Encoding: gzip",
         {{"User-Agent", "ua"},
          {"Origin", "https://o"},
          {"X-Custom", "1"},
          {"Accept-Encoding", "gzip"},
          {"Host", "origin.internal:8000"},
          {"Via", "1.1 inflight-proxy"},
          {"X-Forwarded-For", "192.0.2.7"},
          {"X-Forwarded-Proto", "http"}}},
        // Hop-by-hop fields, preconditions, Expect and Content-Length go; If-Range stays.
        {"GET /x HTTP/1.1\nHost: h\nConnection: X-Named-In-Connection\nTE: trailers\n"
         "X-Named-In-Connection: 1\nIf-None-Match: \"a\"\nIf-Modified-Since: x\n"
         "If-Match: *\nIf-Unmodified-Since: y\nExpect: 100-continue\nRange: bytes=0-1\n"
         "If-Range: \"a\"",
         {{"Range", "bytes=0-1"},
          {"If-Range", "\"a\""},
          {"Host", "origin.internal:8000"},
          {"Via", "1.1 inflight-proxy"},
          {"X-Forwarded-For", "192.0.2.7"},
          {"X-Forwarded-Proto", "http"}}},
        // A client's X-Forwarded-For and Via gain this hop; its X-Forwarded-Proto is replaced.
        {"GET /x HTTP/1.0\nX-Forwarded-For: 203.0.113.1, 10.0.0.1\nX-Forwarded-For: 10.0.0.2\n"
         "Via: 1.1 edge\nX-Forwarded-Proto: https",
         {{"Host", "origin.internal:8000"},
          {"Via", "1.1 edge, 1.0 inflight-proxy"},
          {"X-Forwarded-For", "203.0.113.1, 10.0.0.1, 10.0.0.2, 192.0.2.7"},
          {"X-Forwarded-Proto", "http"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded(c.head, how), c.expected) << c.head;
}

TEST(Forwarding, HostAndCookies) {
    const SharingRules rules{{}, {"_ga*"}};
    Forwarding how{"::1", "origin:80"};
    // The marker tells a missing Host from an empty one.
    auto host = [](const Lines& lines) {
        for (const auto& [name, value] : lines)
            if (name == "Host") return value;
        return std::string("(none)");
    };
    // Gathers every Cookie line, so a field left behind with an empty value would show up as an
    // element.
    auto cookies = [](const Lines& lines) {
        std::vector<std::string> values;
        for (const auto& [name, value] : lines)
            if (name == "Cookie") values.push_back(value);
        return values;
    };
    EXPECT_EQ(host(forwarded("GET / HTTP/1.1\nHost: vhost.example", how)), "origin:80");
    how.preserve_host = true;
    EXPECT_EQ(host(forwarded("GET / HTTP/1.1\nHost: vhost.example", how)), "vhost.example");
    // An HTTP/1.0 client may send no Host: the origin's then.
    EXPECT_EQ(host(forwarded("GET / HTTP/1.0", how)), "origin:80");

    // The star matches any ending: "_g*" takes both _ga and _gid_x, and with no cookie left the
    // whole field goes. With "_ga*" below, s=2 matches nothing and stays.
    EXPECT_TRUE(
        cookies(forwarded("GET / HTTP/1.1\nCookie: _ga=1; _gid_x=2", how, {{}, {"_g*"}})).empty());
    EXPECT_EQ(cookies(forwarded("GET / HTTP/1.1\nCookie: _ga=1; s=2", how, rules)),
              std::vector<std::string>{"s=2"});
}

}  // namespace
}  // namespace inflight::proxy
