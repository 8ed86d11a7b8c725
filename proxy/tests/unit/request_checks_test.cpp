/*
 * Checks the tests a request must pass before it is forwarded: its body framing, target, Host and
 * Expect fields. Each check gets plain fields or a method and target, often with the HTTP version
 * as 10 or 11, and gives back a refusal with a status or lets the request through. The target
 * check also returns the rewritten target with its authority apart, and the Expect check says
 * whether the client waits for a 100 response. The tables use status 0 for a request that passes.
 */
#include "http/request_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace inflight::proxy {
namespace {

using Lines = std::vector<std::pair<http::field, std::string>>;

// `insert` keeps repeated names as separate lines, which the duplicate cases rely on; `set` would
// leave just the last one.
http::fields fields_of(const Lines& lines) {
    http::fields fields;
    for (const auto& [name, value] : lines) fields.insert(name, value);
    return fields;
}

// The status of a refusal, 0 when the request passes.
unsigned status_of(const std::optional<Refusal>& refusal) {
    return refusal ? refusal->status : 0;
}

constexpr auto TE = http::field::transfer_encoding;
constexpr auto CL = http::field::content_length;

// If this proxy and the origin disagreed on where a body ends, the rest of it could be read as
// another request. Any doubt about the length is therefore refused.
TEST(RequestChecks, FramingIsTrustedOnlyWhenOneLengthRuleAppliesUnambiguously) {
    struct Case {
        const char* name;
        Lines lines;
        unsigned version;
        unsigned status;  // 0: accepted
    };
    // Equal lengths are harmless, so "5, 5" passes and "5, 6" does not. 18446744073709551615 is
    // the largest 64-bit value, and one more must be refused and not wrap to 0. Chunked has to be
    // the last coding and appear once: "gzip" alone leaves the end of the body unknown and gets
    // 400, while "gzip, chunked" is framed clearly but uses an unsupported coding and gets 501.
    // The order holds across lines too.
    const std::vector<Case> cases{
        {"no body", {}, 11, 0},
        {"content-length", {{CL, "5"}}, 11, 0},
        {"content-length zero", {{CL, "0"}}, 11, 0},
        {"repeated equal lengths", {{CL, "5"}, {CL, "5"}}, 11, 0},
        {"equal lengths in one line", {{CL, "5, 5"}}, 11, 0},
        {"differing lengths", {{CL, "5"}, {CL, "6"}}, 11, 400},
        {"differing lengths in one line", {{CL, "5, 6"}}, 11, 400},
        {"signed length", {{CL, "+5"}}, 11, 400},
        {"hex length", {{CL, "0x5"}}, 11, 400},
        {"empty length", {{CL, ""}}, 11, 400},
        {"length with an empty element", {{CL, "5,"}}, 11, 400},
        {"length beyond 64 bits", {{CL, "18446744073709551616"}}, 11, 400},
        {"largest 64-bit length", {{CL, "18446744073709551615"}}, 11, 0},
        {"chunked", {{TE, "chunked"}}, 11, 0},
        {"chunked in any case", {{TE, "Chunked"}}, 11, 0},
        {"chunked after empty elements", {{TE, " , chunked"}}, 11, 0},
        {"chunked then identity", {{TE, "chunked, identity"}}, 11, 400},
        {"identity alone", {{TE, "identity"}}, 11, 400},
        {"gzip alone", {{TE, "gzip"}}, 11, 400},
        {"empty coding list", {{TE, ""}}, 11, 400},
        {"chunked twice", {{TE, "chunked, chunked"}}, 11, 400},
        {"chunked on two lines", {{TE, "chunked"}, {TE, "chunked"}}, 11, 400},
        {"chunked with a parameter", {{TE, "chunked;x=1"}}, 11, 400},
        {"coding that is no token", {{TE, "g/zip, chunked"}}, 11, 400},
        {"gzip then chunked", {{TE, "gzip, chunked"}}, 11, 501},
        {"gzip then chunked on two lines", {{TE, "gzip"}, {TE, "chunked"}}, 11, 501},
        {"chunked then gzip on two lines", {{TE, "chunked"}, {TE, "gzip"}}, 11, 400},
        {"chunked and a length", {{TE, "chunked"}, {CL, "5"}}, 11, 400},
        {"a length and identity", {{CL, "5"}, {TE, "identity"}}, 11, 400},
        {"chunked in HTTP/1.0", {{TE, "chunked"}}, 10, 400},
        {"a length in HTTP/1.0", {{CL, "5"}}, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = check_framing(fields_of(c.lines), c.version);
        EXPECT_EQ(status_of(refusal), c.status);
        // The reason is checked for presence only, so its wording can change freely.
        if (refusal) {
            EXPECT_FALSE(refusal->why.empty());
        }
    }
}

TEST(RequestChecks, TargetsBecomeOriginFormWithTheirAuthorityApartOrAreRefused) {
    struct Case {
        http::verb method;
        const char* target;
        const char* origin_form;  // nullptr: refused with `status`
        const char* authority;
        unsigned status;
    };
    using V = http::verb;
    const std::vector<Case> cases{
        {V::get, "/a/b?c=d", "/a/b?c=d", "", 0},
        {V::get, "/", "/", "", 0},
        {V::get, "http://internal.example/x?y=1", "/x?y=1", "internal.example", 0},
        {V::get, "HTTP://internal.example:8080/x", "/x", "internal.example:8080", 0},
        {V::get, "https://internal.example/x", "/x", "internal.example", 0},
        {V::get, "http://internal.example", "/", "internal.example", 0},
        {V::get, "http://internal.example?q", "/?q", "internal.example", 0},
        {V::post, "http://[::1]:80/p", "/p", "[::1]:80", 0},
        {V::get, "http://user@internal.example/x", nullptr, nullptr, 400},
        {V::get, "http://internal.example@evil.example/x", nullptr, nullptr, 400},
        {V::get, "http://a b/x", nullptr, nullptr, 400},
        {V::get, "http://internal.example#f/x", nullptr, nullptr, 400},
        {V::get, "http://internal.example:8o/x", nullptr, nullptr, 400},
        {V::get, "http:///x", nullptr, nullptr, 400},
        {V::get, "http:/x", nullptr, nullptr, 400},
        {V::get, "ftp://internal.example/x", nullptr, nullptr, 400},
        {V::get, "internal.example:80", nullptr, nullptr, 400},
        {V::get, "x", nullptr, nullptr, 400},
        {V::get, "*", nullptr, nullptr, 400},
        {V::head, "*", nullptr, nullptr, 400},
        {V::options, "*", nullptr, nullptr, 501},
        {V::options, "/x", "/x", "", 0},
        {V::connect, "internal.example:443", nullptr, nullptr, 501},
        {V::connect, "/x", nullptr, nullptr, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        const auto verdict = to_origin_form(c.method, c.target);
        // The null `authority` of a refused case is never read, because this branch runs only when
        // an origin form is expected. The assertion comes first because `std::get` throws when the
        // variant holds the other type.
        if (c.origin_form) {
            ASSERT_TRUE(std::holds_alternative<ForwardedTarget>(verdict));
            EXPECT_EQ(std::get<ForwardedTarget>(verdict).origin_form, c.origin_form);
            EXPECT_EQ(std::get<ForwardedTarget>(verdict).authority, c.authority);
        } else {
            ASSERT_TRUE(std::holds_alternative<Refusal>(verdict));
            EXPECT_EQ(std::get<Refusal>(verdict).status, c.status);
        }
    }
}

TEST(RequestChecks, AnHttp11RequestNamesExactlyOneValidHost) {
    constexpr auto H = http::field::host;
    struct Case {
        const char* name;
        Lines lines;
        unsigned version;
        unsigned status;
    };
    // An absent Host and an empty one differ: under HTTP/1.1 the first gets 400 and the second
    // passes. HTTP/1.0 may leave the field out, yet two lines are refused there as well, even
    // though one would have been optional. A port may be empty after its colon, but "b" is no
    // port, and nothing except a port may follow the closing bracket of an IPv6 literal.
    const std::vector<Case> cases{
        {"a name", {{H, "example.com"}}, 11, 0},
        {"a name and port", {{H, "example.com:8080"}}, 11, 0},
        {"an empty port", {{H, "example.com:"}}, 11, 0},
        {"an IPv4 address", {{H, "127.0.0.1:80"}}, 11, 0},
        {"an IPv6 literal", {{H, "[::1]:80"}}, 11, 0},
        {"empty, as for a URI without authority", {{H, ""}}, 11, 0},
        {"missing in HTTP/1.1", {}, 11, 400},
        {"missing in HTTP/1.0", {}, 10, 0},
        {"two lines", {{H, "a"}, {H, "a"}}, 11, 400},
        {"two lines in HTTP/1.0", {{H, "a"}, {H, "b"}}, 10, 400},
        {"a list", {{H, "a, b"}}, 11, 400},
        {"a space inside (a folded line joined)", {{H, "a b"}}, 11, 400},
        {"userinfo", {{H, "user@a"}}, 11, 400},
        {"a path", {{H, "a/b"}}, 11, 400},
        {"a port that is not a number", {{H, "a:b"}}, 11, 400},
        {"an unclosed IPv6 literal", {{H, "[::1"}}, 11, 400},
        {"text after an IPv6 literal", {{H, "[::1]x"}}, 11, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(check_host(fields_of(c.lines), c.version)), c.status);
    }
}

TEST(RequestChecks, OnlyHundredContinueIsExpectedAndOnlyFromHttp11) {
    constexpr auto E = http::field::expect;
    struct Case {
        const char* name;
        Lines lines;
        unsigned version;
        bool continue_wanted;
        unsigned status;
    };
    // The version matters only for 100-continue, which an HTTP/1.0 client cannot ask for and which
    // is then ignored; an unknown expectation gets 417 in both versions. One unknown element
    // spoils the whole field, so "100-continue, x" is refused, also when the second element is on
    // its own line. An empty field expects nothing.
    const std::vector<Case> cases{
        {"none", {}, 11, false, 0},
        {"100-continue", {{E, "100-continue"}}, 11, true, 0},
        {"any case", {{E, "100-Continue"}}, 11, true, 0},
        {"ignored in HTTP/1.0", {{E, "100-continue"}}, 10, false, 0},
        {"an unknown expectation", {{E, "200-ok"}}, 11, false, 417},
        {"an unknown one beside 100-continue", {{E, "100-continue, x"}}, 11, false, 417},
        {"on a second line", {{E, "100-continue"}, {E, "x=y"}}, 11, false, 417},
        {"unknown in HTTP/1.0", {{E, "x"}}, 10, false, 417},
        {"empty", {{E, ""}}, 11, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Expectation e = check_expect(fields_of(c.lines), c.version);
        EXPECT_EQ(status_of(e.refusal), c.status);
        // After a refusal no 100 response is due, so the flag is compared only for requests that
        // pass; its value in the 417 cases is not used.
        if (!e.refusal) {
            EXPECT_EQ(e.continue_wanted, c.continue_wanted);
        }
    }
}

}  // namespace
}  // namespace inflight::proxy
