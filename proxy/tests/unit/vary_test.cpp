#include "http/vary.hpp"

#include "messages.hpp"

#include <boost/beast/core/string.hpp>

#include <gtest/gtest.h>

namespace inflight::proxy {
namespace {

using testing::request;
using testing::response_fields;

// A stand-in for the fields the proxy writes, which are not this file's to test.
bool per_client(std::string_view name) {
    return boost::beast::iequals(name, "X-Forwarded-For");
}

TEST(Vary, WhichRequestsShareAnAnswer) {
    struct Case {
        const char* vary;  // the answer's fields
        const char* first;
        const char* other;
        bool matches;
    };
    const Case cases[] = {
        {"", "GET / HTTP/1.1\nAccept: a", "GET / HTTP/1.1\nAccept: b", true},
        {"Vary: *", "GET / HTTP/1.1", "GET / HTTP/1.1", false},
        {"Vary: Accept-Encoding, *", "GET / HTTP/1.1", "GET / HTTP/1.1", false},
        {"Vary: Accept-Encoding", "GET / HTTP/1.1\nAccept-Encoding: gzip",
         "GET / HTTP/1.1\nAccept-Encoding: gzip", true},
        {"Vary: Accept-Encoding", "GET / HTTP/1.1\nAccept-Encoding: gzip",
         "GET / HTTP/1.1\nAccept-Encoding: br", false},
        // Absent matches only absent; empty is present.
        {"Vary: Accept-Encoding", "GET / HTTP/1.1", "GET / HTTP/1.1", true},
        {"Vary: Accept-Encoding", "GET / HTTP/1.1", "GET / HTTP/1.1\nAccept-Encoding: gzip", false},
        {"Vary: Accept-Encoding", "GET / HTTP/1.1", "GET / HTTP/1.1\nAccept-Encoding: ", false},
        // Names without case, in any of several Vary lines.
        {"Vary: accept-language\nVary: User-Agent",
         "GET / HTTP/1.1\nAccept-Language: en\nUser-Agent: a",
         "GET / HTTP/1.1\nAccept-Language: en\nUser-Agent: b", false},
        {"Vary: ACCEPT-LANGUAGE", "GET / HTTP/1.1\nAccept-Language: en",
         "GET / HTTP/1.1\nAccept-Language: de", false},
        // A field nobody varies on may differ.
        {"Vary: Accept", "GET / HTTP/1.1\nAccept: text/html\nUser-Agent: a",
         "GET / HTTP/1.1\nAccept: text/html\nUser-Agent: b", true},
        // Normalisation: list members respaced, lines combined, case folded where allowed.
        {"Vary: Accept-Encoding", "GET / HTTP/1.1\nAccept-Encoding: gzip,br",
         "GET / HTTP/1.1\nAccept-Encoding:  gzip ,\tbr ", true},
        {"Vary: Accept-Encoding", "GET / HTTP/1.1\nAccept-Encoding: gzip, br",
         "GET / HTTP/1.1\nAccept-Encoding: gzip\nAccept-Encoding: br", true},
        {"Vary: Accept-Encoding", "GET / HTTP/1.1\nAccept-Encoding: gzip;q=0.5, br",
         "GET / HTTP/1.1\nAccept-Encoding: GZIP ; q=0.5,,BR", true},
        {"Vary: Accept-Language", "GET / HTTP/1.1\nAccept-Language: en-US",
         "GET / HTTP/1.1\nAccept-Language: en-us", true},
        // Order is not normalised: it can carry preference.
        {"Vary: Accept-Encoding", "GET / HTTP/1.1\nAccept-Encoding: gzip, br",
         "GET / HTTP/1.1\nAccept-Encoding: br, gzip", false},
        // Media type parameters may be case-sensitive: no folding for Accept.
        {"Vary: Accept", "GET / HTTP/1.1\nAccept: text/html;level=A",
         "GET / HTTP/1.1\nAccept: text/html; level=a", false},
        {"Vary: Accept", "GET / HTTP/1.1\nAccept: text/html;level=1",
         "GET / HTTP/1.1\nAccept: text/html; level=1", true},
        // Inside a field that is not a list, spaces are significant.
        {"Vary: User-Agent", "GET / HTTP/1.1\nUser-Agent: a b", "GET / HTTP/1.1\nUser-Agent: a  b",
         false},
        {"Vary: X-Custom", "GET / HTTP/1.1\nX-Custom: v", "GET / HTTP/1.1\nX-Custom: v", true},
        // A field that differs per client matches nobody, even with the same value.
        {"Vary: X-Forwarded-For", "GET / HTTP/1.1\nX-Forwarded-For: 1",
         "GET / HTTP/1.1\nX-Forwarded-For: 1", false},
        {"Vary: Accept, x-forwarded-for", "GET / HTTP/1.1", "GET / HTTP/1.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            vary_matches(response_fields(c.vary), request(c.first), request(c.other), per_client),
            c.matches)
            << c.vary << " | " << c.first << " | " << c.other;
        // The relation is symmetric.
        EXPECT_EQ(
            vary_matches(response_fields(c.vary), request(c.other), request(c.first), per_client),
            c.matches);
    }
}

TEST(Vary, QuotedCommasAndSemicolonsStayInTheirMember) {
    EXPECT_EQ(vary_value(request("GET / HTTP/1.1\nAccept: a/b;p=\"x, ; y\" , c/d"), "Accept"),
              "a/b;p=\"x, ; y\",c/d");
}

}  // namespace
}  // namespace inflight::proxy
