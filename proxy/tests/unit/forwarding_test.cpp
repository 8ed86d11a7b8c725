/*
 * Table-driven tests of the header fields a proxy sends upstream: which client fields pass, which
 * are dropped or replaced, and which the proxy appends. Request heads written as text are parsed
 * by request(), run through forwarded_fields or passed_fields together with a Forwarding (peer
 * address, origin authority, flags) and a hop-by-hop predicate, and flattened to an ordered list
 * of name and value pairs. Where whole lists are compared, a missing, extra or reordered field
 * fails the case alike. The later tests ask the scheme, host and ownership helpers directly, then
 * look at Host and Cookie alone.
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
    // X-Named-In-Connection plays a field that a Connection line names, so cases reach that path
    // without any parsing of Connection. A case that wants a field dropped as hop-by-hop must use
    // one of these three names.
    return boost::beast::iequals(name, "Connection") || boost::beast::iequals(name, "TE") ||
           boost::beast::iequals(name, "X-Named-In-Connection");
}

// The pairs keep the container's iteration order, which is what lets the tests check order.
// name_string() and value() are views, so they are copied into strings that outlive the loop.
Lines forwarded(const char* head, const Forwarding& how, const SharingRules& rules = {}) {
    Lines lines;
    for (const auto& f : forwarded_fields(request(head), how, rules, hop))
        lines.emplace_back(f.name_string(), f.value());
    return lines;
}

TEST(Forwarding, ViaNamesTheVersionTheClientSpoke) {
    // The addresses are the two inputs to trace in the results: the first comes back in
    // X-Forwarded-For, the second in Host.
    const Forwarding how{"192.0.2.7", "origin.internal:8000"};
    const std::vector<std::pair<unsigned, std::string>> cases{
        {10, "1.0 inflight-proxy"}, {11, "1.1 inflight-proxy"}, {20, "2 inflight-proxy"}};
    for (const auto& [version, via] : cases) {
        auto client = request("GET /x HTTP/1.1\nHost: h");
        // Beast writes a version as major times ten plus minor, and its parser reads HTTP/1.x
        // heads only, so 20 has to be set on the parsed request. Via then says "2" without a minor
        // number, unlike "1.0" and "1.1".
        client.version(version);
        const auto fields = forwarded_fields(client, how, {}, hop);
        EXPECT_EQ(fields[boost::beast::http::field::via], via) << version;
    }
}

// The Forwarding keeps its default flags here, so the client counts as untrusted and the
// connection as plain HTTP.
TEST(Forwarding, WhatGoesUpstreamForASharedFetch) {
    const Forwarding how{"192.0.2.7", "origin.internal:8000"};
    struct Case {
        const char* head;
        Lines expected;
    };
    // The lists all end in Host, Via, X-Forwarded-For and X-Forwarded-Proto, wherever the client
    // put its own: in the first case Host opens the request's fields but follows the four that
    // pass. In the third case the client spoke 1.0, so the new Via entry says 1.0 while the entry
    // of the edge before it stays 1.1.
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
        // Via gains this hop; a client that is no trusted front end says nothing of the others:
        // its forwarding fields are replaced or removed.
        {"GET /x HTTP/1.0\nX-Forwarded-For: 203.0.113.1, 10.0.0.1\nX-Forwarded-For: 10.0.0.2\n"
         "Via: 1.1 edge\nX-Forwarded-Proto: https\nX-Forwarded-Host: evil.example\n"
         "Forwarded: for=203.0.113.1;proto=https",
         {{"Host", "origin.internal:8000"},
          {"Via", "1.1 edge, 1.0 inflight-proxy"},
          {"X-Forwarded-For", "192.0.2.7"},
          {"X-Forwarded-Proto", "http"}}},
        // Field names with `_` never go: a CGI-style reader takes them for the dashed ones.
        {"GET /x HTTP/1.1\nTransfer_Encoding: chunked\nX_Forwarded_For: 10.9.9.9\n"
         "X_Forwarded_Host: evil.example\nX-Kept: 1",
         {{"X-Kept", "1"},
          {"Host", "origin.internal:8000"},
          {"Via", "1.1 inflight-proxy"},
          {"X-Forwarded-For", "192.0.2.7"},
          {"X-Forwarded-Proto", "http"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded(c.head, how), c.expected) << c.head;
}

// With trust, the two X-Forwarded-For lines become one comma list in their order and the peer is
// added last, so the list still reads from the farthest client to the nearest. X-Forwarded-Host
// and Forwarded pass unchanged, ahead of the proxy's own block, and https survives although this
// connection is plain.
TEST(Forwarding, ATrustedFrontEndsFieldsAreKeptAndTheListGainsThePeer) {
    Forwarding how{"192.0.2.7", "origin.internal:8000"};
    how.trusted = true;
    const char* head =
        "GET /x HTTP/1.1\nX-Forwarded-For: 203.0.113.1\nX-Forwarded-For: 10.0.0.2\n"
        "X-Forwarded-Proto: https\nX-Forwarded-Host: www.example\n"
        "Forwarded: for=203.0.113.1;proto=https";
    const Lines expected{{"X-Forwarded-Host", "www.example"},
                         {"Forwarded", "for=203.0.113.1;proto=https"},
                         {"Host", "origin.internal:8000"},
                         {"Via", "1.1 inflight-proxy"},
                         {"X-Forwarded-For", "203.0.113.1, 10.0.0.2, 192.0.2.7"},
                         {"X-Forwarded-Proto", "https"}};
    EXPECT_EQ(forwarded(head, how), expected);
    // Without fields of its own, a front end gets the proxy's.
    EXPECT_EQ(forwarded("GET /x HTTP/1.1", how), (Lines{{"Host", "origin.internal:8000"},
                                                        {"Via", "1.1 inflight-proxy"},
                                                        {"X-Forwarded-For", "192.0.2.7"},
                                                        {"X-Forwarded-Proto", "http"}}));
}

// passed_fields takes no sharing rules, so the _ga cookie stays and If-Match reaches the origin.
// The rest works as for a shared fetch: Content-Length, Expect, TE and the name with an underscore
// are dropped, and the untrusted X-Forwarded-For is replaced by the peer's address.
TEST(Forwarding, ARequestThatGoesAloneKeepsItsCookiesAndPreconditions) {
    const Forwarding how{"192.0.2.7", "origin.internal:8000"};
    Lines lines;
    for (const auto& f :
         passed_fields(request("POST /x HTTP/1.1\nHost: h\nCookie: _ga=1; s=2\n"
                               "If-Match: \"a\"\nContent-Length: 0\nExpect: 100-continue\n"
                               "TE: trailers\nX-Forwarded-For: 10.1.1.1\nUser_Agent: x"),
                       how, hop))
        lines.emplace_back(f.name_string(), f.value());
    const Lines expected{{"Cookie", "_ga=1; s=2"},         {"If-Match", "\"a\""},
                         {"Host", "origin.internal:8000"}, {"Via", "1.1 inflight-proxy"},
                         {"X-Forwarded-For", "192.0.2.7"}, {"X-Forwarded-Proto", "http"}};
    EXPECT_EQ(lines, expected);
}

// A trusted front end's X-Forwarded-Proto decides the scheme; without trust or without the field,
// the proxy's own connection does. So an untrusted client that says http over TLS is still
// reported as https. The host has no such fallback: it is the trusted field or nothing.
TEST(Forwarding, TheSchemeAndHostTheOriginIsTold) {
    struct Case {
        const char* head;
        bool trusted;
        bool tls;
        const char* proto;
        const char* host;  // nullptr: none goes
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\nX-Forwarded-Proto: https\nX-Forwarded-Host: a", false, false, "http",
         nullptr},
        {"GET / HTTP/1.1\nX-Forwarded-Proto: http", false, true, "https", nullptr},
        {"GET / HTTP/1.1\nX-Forwarded-Proto: https\nX-Forwarded-Host: a", true, false, "https",
         "a"},
        {"GET / HTTP/1.1", true, true, "https", nullptr},
        {"GET / HTTP/1.1", true, false, "http", nullptr},
        // Named in Connection, a front end's field is its own hop's: the proxy's goes instead.
        {"GET / HTTP/1.1\nX-Named-In-Connection: x\nX-Forwarded-Proto: https", true, false, "https",
         nullptr},
    };
    for (const auto& c : cases) {
        Forwarding how{"192.0.2.7", "origin:80"};
        how.trusted = c.trusted;
        how.tls = c.tls;
        const auto r = request(c.head);
        EXPECT_EQ(forwarded_proto(r, how, hop), c.proto) << c.head;
        const auto host = forwarded_host(r, how, hop);
        EXPECT_EQ(host.has_value(), c.host != nullptr) << c.head;
        // Presence was compared just above; the guard keeps a mismatch a plain test failure
        // instead of a read of an empty optional or a null string.
        if (host && c.host) {
            EXPECT_EQ(*host, c.host) << c.head;
        }
    }
    // The shared predicate does not cover X-Forwarded-Proto, so this one marks that very field as
    // hop-by-hop. The trusted "https" must then be ignored and the plain connection's "http"
    // reported.
    auto own_hop = [](std::string_view name) {
        return boost::beast::iequals(name, "X-Forwarded-Proto");
    };
    Forwarding trusted{"192.0.2.7", "origin:80"};
    trusted.trusted = true;
    EXPECT_EQ(
        forwarded_proto(request("GET / HTTP/1.1\nX-Forwarded-Proto: https"), trusted, own_hop),
        "http");
}

// Of the names tried with both flags, Host alone changes its answer: it is the proxy's with false
// and the client's with true, in line with preserve_host in the next test. The mixed spellings
// show that case does not matter.
TEST(Forwarding, TheFieldsTheProxyWrites) {
    for (const char* name :
         {"Via", "x-forwarded-for", "X-Forwarded-Proto", "X-Forwarded-Host", "forwarded"}) {
        EXPECT_TRUE(is_written_by_proxy(name, false)) << name;
        EXPECT_TRUE(is_written_by_proxy(name, true)) << name;
    }
    EXPECT_TRUE(is_written_by_proxy("Host", false));
    EXPECT_FALSE(is_written_by_proxy("host", true));
    // X-Forwarded is the common start of three names the proxy writes, so it catches a match by
    // prefix.
    for (const char* name : {"User-Agent", "X-Forwarded", "Accept", "Cookie"})
        EXPECT_FALSE(is_written_by_proxy(name, false)) << name;
}

TEST(Forwarding, HostAndCookies) {
    // The second list holds patterns of cookie names to leave out of a shared fetch; the trailing
    // * stands for any ending.
    const SharingRules rules{{}, {"_ga*"}};
    Forwarding how{"::1", "origin:80"};
    auto host = [](const Lines& lines) {
        for (const auto& [name, value] : lines)
            if (name == "Host") return value;
        // No case expects this text, so a missing Host fails with a readable value.
        return std::string("(none)");
    };
    // Returning a list keeps "no Cookie field" (empty list) apart from a Cookie field with an
    // empty value.
    auto cookies = [](const Lines& lines) {
        std::vector<std::string> values;
        for (const auto& [name, value] : lines)
            if (name == "Cookie") values.push_back(value);
        return values;
    };
    EXPECT_EQ(host(forwarded("GET / HTTP/1.1\nHost: vhost.example", how)), "origin:80");
    // The flag stays set for the rest of the test, so the check of the default has to come before
    // it.
    how.preserve_host = true;
    EXPECT_EQ(host(forwarded("GET / HTTP/1.1\nHost: vhost.example", how)), "vhost.example");
    // An HTTP/1.0 client may send no Host: the origin's then.
    EXPECT_EQ(host(forwarded("GET / HTTP/1.0", how)), "origin:80");

    // When the patterns match all cookies, the field itself goes; an empty Cookie line would make
    // the list non-empty. When one survives, as below, "_ga=1; s=2" becomes "s=2" with no
    // separator left over.
    EXPECT_TRUE(
        cookies(forwarded("GET / HTTP/1.1\nCookie: _ga=1; _gid_x=2", how, {{}, {"_g*"}})).empty());
    EXPECT_EQ(cookies(forwarded("GET / HTTP/1.1\nCookie: _ga=1; s=2", how, rules)),
              std::vector<std::string>{"s=2"});
}

}  // namespace
}  // namespace inflight::proxy
