/*
 * Unit tests for the rules on what clients may share: which requests and answers belong to one
 * client, which errors concern only the request that caused them, and which cookies and fields
 * carry credentials. Most are tables run through one function each, with message heads written as
 * plain text and parsed by the test helpers. Where a message gives several reasons to be private,
 * the expected value also fixes which one is reported. The same cookie patterns decide whether a
 * request is private and which cookies are removed from it.
 */
#include "http/sharing.hpp"

#include "messages.hpp"

#include <gtest/gtest.h>

namespace inflight::proxy {
namespace {

using testing::request;
using testing::response_fields;

// First the header names that make a request private, then the patterns of cookies that do not. A
// cookie that matches no pattern counts as private.
const SharingRules kRules{{"X-Api-Key"}, {"_ga*", "consent"}};

TEST(Sharing, WhichRequestsAreTheirClientsOwn) {
    struct Case {
        const char* head;
        // The reason, not just yes or no, so a row also fails when a request is found private on
        // the wrong grounds.
        PrivateRequest expected;
    };
    // Header names are compared whole and without regard to case, so `x-api-key` matches and
    // `X-Api-Key-Hint` does not. Cookie names do depend on case: `_GA` does not match `_ga*`.
    const Case cases[] = {
        {"GET / HTTP/1.1\nHost: a", PrivateRequest::no},
        {"HEAD / HTTP/1.1\nHost: a", PrivateRequest::no},
        {"POST / HTTP/1.1\nHost: a\nContent-Length: 0", PrivateRequest::method},
        {"OPTIONS / HTTP/1.1\nHost: a", PrivateRequest::method},
        {"GET / HTTP/1.1\nHost: a\nAuthorization: Bearer x", PrivateRequest::authorization},
        {"GET / HTTP/1.1\nHost: a\nProxy-Authorization: Basic eA==",
         PrivateRequest::proxy_authorization},
        // The operator's private header, in any case.
        {"GET / HTTP/1.1\nHost: a\nx-api-key: k", PrivateRequest::private_header},
        {"GET / HTTP/1.1\nHost: a\nX-Api-Key-Hint: k", PrivateRequest::no},
        // Only public cookies: still shareable, whatever the spacing and line count.
        {"GET / HTTP/1.1\nHost: a\nCookie: _ga=GA1.2.3", PrivateRequest::no},
        {"GET / HTTP/1.1\nHost: a\nCookie: _ga=1; _gat_x=2;consent=yes;", PrivateRequest::no},
        {"GET / HTTP/1.1\nHost: a\nCookie: _ga=1\nCookie: consent=no", PrivateRequest::no},
        {"GET / HTTP/1.1\nHost: a\nCookie: ", PrivateRequest::no},
        // One private cookie among them makes the request private.
        {"GET / HTTP/1.1\nHost: a\nCookie: _ga=1; session=s", PrivateRequest::cookie},
        {"GET / HTTP/1.1\nHost: a\nCookie: _ga=1\nCookie: session=s", PrivateRequest::cookie},
        // Wherever it stands: a public cookie after it changes nothing.
        {"GET / HTTP/1.1\nHost: a\nCookie: session=s; _ga=1", PrivateRequest::cookie},
        {"GET / HTTP/1.1\nHost: a\nCookie: session=s\nCookie: _ga=1; consent=y",
         PrivateRequest::cookie},
        // A pattern matches the whole name, case and all.
        {"GET / HTTP/1.1\nHost: a\nCookie: consent2=x", PrivateRequest::cookie},
        {"GET / HTTP/1.1\nHost: a\nCookie: _GA=x", PrivateRequest::cookie},
        {"GET / HTTP/1.1\nHost: a\nCookie: x_ga=1", PrivateRequest::cookie},
        // A pair without a name is nobody's public cookie.
        {"GET / HTTP/1.1\nHost: a\nCookie: token", PrivateRequest::cookie},
        // A method or target the origin is told apart from the request line, in any case.
        {"GET / HTTP/1.1\nHost: a\nX-HTTP-Method-Override: DELETE", PrivateRequest::override_field},
        {"GET / HTTP/1.1\nHost: a\nx-http-method: PUT", PrivateRequest::override_field},
        {"GET / HTTP/1.1\nHost: a\nX-Method-Override: PATCH", PrivateRequest::override_field},
        {"GET / HTTP/1.1\nHost: a\nX-Original-URL: /admin", PrivateRequest::override_field},
        {"HEAD / HTTP/1.1\nHost: a\nX-Rewrite-URL: /admin", PrivateRequest::override_field},
        {"GET / HTTP/1.1\nHost: a\nX-Original-URL-Hint: /", PrivateRequest::no},
        // Credentials come first whatever the cookies.
        {"GET / HTTP/1.1\nHost: a\nCookie: _ga=1\nAuthorization: x", PrivateRequest::authorization},
    };
    for (const auto& c : cases)
        EXPECT_EQ(why_private(request(c.head), kRules), c.expected) << c.head;
    // With no public cookies named, any cookie is private.
    EXPECT_EQ(why_private(request("GET / HTTP/1.1\nHost: a\nCookie: _ga=1"), SharingRules{}),
              PrivateRequest::cookie);
}

// `private` is reported ahead of `no-store` even when it comes second in the field. `Set-Cookie`
// makes an answer private by itself, and `public` beside it does not change that.
TEST(Sharing, WhichAnswersBelongToOneClient) {
    struct Case {
        const char* fields;
        PrivateAnswer expected;
    };
    // Directives are read across all Cache-Control lines, in any case and with or without a value.
    // Quoted values have to be skipped as a unit: splitting at each comma would find a `no-store`
    // inside the quotes of `no-cache`.
    const Case cases[] = {
        {"", PrivateAnswer::no},
        {"Cache-Control: public, max-age=60", PrivateAnswer::no},
        // The clients asked at the same moment; nothing is kept for later ones.
        {"Cache-Control: no-cache", PrivateAnswer::no},
        {"Cache-Control: max-age=0, must-revalidate", PrivateAnswer::no},
        {"Cache-Control: private", PrivateAnswer::cc_private},
        {"Cache-Control: PRIVATE", PrivateAnswer::cc_private},
        {"Cache-Control: max-age=60, private=\"X-User\"", PrivateAnswer::cc_private},
        {"Cache-Control: public\nCache-Control: no-store", PrivateAnswer::no_store},
        {"Cache-Control: no-store, private", PrivateAnswer::cc_private},
        // A directive's name, not a quoted value that names it.
        {"Cache-Control: no-cache=\"private, no-store\"", PrivateAnswer::no},
        {"Cache-Control: private-ish", PrivateAnswer::no},
        {"Set-Cookie: session=abc; HttpOnly", PrivateAnswer::set_cookie},
        {"Cache-Control: public\nSet-Cookie: a=b", PrivateAnswer::set_cookie},
    };
    for (const auto& c : cases)
        EXPECT_EQ(why_private(response_fields(c.fields)), c.expected) << c.fields;
}

TEST(Sharing, AnErrorAboutTheRequestIsItsClientsAlone) {
    struct Case {
        unsigned status;
        // Whether the answer also closes the connection. It matters only for a 4xx status that is
        // not about the request by itself.
        bool closes;
        bool about_request;
    };
    // The first six statuses count even with the connection left open. Of the others, 403, 404 and
    // 499 count when closing, while 403, 404 and 410 do not when it stays open. Outside 4xx
    // closing changes nothing, as 200, 301 and 503 show.
    const Case cases[] = {
        {400, false, true},  {411, false, true},  {413, false, true},  {414, false, true},
        {417, false, true},  {431, false, true},  {403, true, true},   {404, true, true},
        {499, true, true},   {404, false, false}, {403, false, false}, {410, false, false},
        {200, true, false},  {301, true, false},  {500, false, false}, {503, true, false},
        {504, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_about_the_request(c.status, c.closes), c.about_request)
            << c.status << (c.closes ? " closing" : "");
}

TEST(Sharing, CookiePatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A star stands for any run of characters, also an empty one, so `_ga*` matches `_ga`. For
    // `a*b*c` on "axxbyyc" the stars take "xx" and "yy"; "axxbyy" fails because nothing is left
    // for the final c. Without a star the whole name must be equal, so an empty pattern matches
    // only an empty name.
    const Case cases[] = {
        {"_ga", "_ga", true},
        {"_ga", "_gab", false},
        {"_ga*", "_ga", true},
        {"_ga*", "_ga_X1", true},
        {"*_id", "visitor_id", true},
        {"*_id", "visitor_idx", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"A", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cookie_name_matches(c.pattern, c.name), c.matches)
            << c.pattern << " ~ " << c.name;
}

TEST(Sharing, PublicCookiesAreRemovedAndTheRestKept) {
    struct Case {
        const char* head;
        // The value of each Cookie line that remains, in order. An empty list means that the field
        // itself is gone, not that it is left with an empty value.
        std::vector<std::string> cookies_left;
    };
    // In the third row the first line keeps both pairs and is written again with "; " between
    // them, though it came without the space. The second line held only a public cookie and
    // disappears.
    const Case cases[] = {
        {"GET / HTTP/1.1\nCookie: _ga=1; consent=y", {}},
        {"GET / HTTP/1.1\nCookie: _ga=1; session=s; consent=y", {"session=s"}},
        {"GET / HTTP/1.1\nCookie: a=1;b=2\nCookie: _ga=3", {"a=1; b=2"}},
        {"GET / HTTP/1.1\nHost: h", {}},
    };
    for (const auto& c : cases) {
        // Parsed anew for each case, since the removal changes the request in place.
        auto r = request(c.head);
        remove_public_cookies(r, kRules);
        std::vector<std::string> left;
        // Goes through every Cookie line, not just the first, so a line left behind empty would
        // show up as an extra entry.
        for (auto [it, end] = r.equal_range(http::field::cookie); it != end; ++it)
            left.emplace_back(it->value());
        EXPECT_EQ(left, c.cookies_left) << c.head;
    }
}

// Names match whole and in any case. `X-Api` is only the start of the private name, and
// `Set-Cookie` is not a credential field although it contains "Cookie".
TEST(Sharing, CredentialFieldsAreTheFixedOnesAndThoseNamedPrivate) {
    // Of these rules only the private header bears on the result: `COOKIE` is a credential field
    // as a whole, even with some cookies named public.
    const SharingRules rules{{"X-Api-Key"}, {"_ga*"}};
    for (const char* name : {"Authorization", "proxy-authorization", "COOKIE", "x-api-key"})
        EXPECT_TRUE(is_credential_field(name, rules)) << name;
    for (const char* name : {"Accept", "Set-Cookie", "X-Api", "Host"})
        EXPECT_FALSE(is_credential_field(name, rules)) << name;
}

}  // namespace
}  // namespace inflight::proxy
