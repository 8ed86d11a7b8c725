/*
 * Table-driven checks of how the proxy answers conditional requests: which precondition wins, how
 * entity tags compare, which fields a 304 carries and which date strings parse. Header text goes
 * through the `request` and `response_fields` helpers, and the function under test is compared
 * with the expected result. The tests share only a constant answer, so they can run in any order.
 * Checks are EXPECT, not ASSERT, so one failing row does not hide the rows after it.
 */
#include "http/conditional.hpp"

#include "http/http_date.hpp"
#include "messages.hpp"

#include <gtest/gtest.h>

namespace inflight::proxy {
namespace {

using testing::request;
using testing::response_fields;

// Carries both validators, so a row can exercise either one. Rows that need a validator missing or
// weak supply their own answer text, so changing the tag or the date here shifts the expected
// result of many rows.
constexpr const char* kAnswer =
    "ETag: \"v2\"\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\nCache-Control: max-age=60";

// A row with two conditions pins their order. If-Match "v1" beside If-None-Match "v2" must give
// `failed`; looking at If-None-Match first would find the current tag and give `not_modified`.
TEST(Conditional, PreconditionsInTheOrderOfTheRfc) {
    using P = Precondition;
    // `head` is the request line and header lines joined by a bare \n, with none at the end.
    // `status` and `answer` describe the response the conditions are tested against; an empty
    // `answer` means it has no fields.
    struct Case {
        const char* head;
        unsigned status;
        const char* answer;
        Precondition expected;
    };
    // Near misses mark the boundaries: 08:49:36 is one second before Last-Modified, so the body is
    // sent, while 08:49:37 is equal and gives `not_modified`. The tag "a,b" shows that a comma
    // inside quotes does not split the list, and an unquoted v2 matches nothing.
    const Case cases[] = {
        {"GET / HTTP/1.1", 200, kAnswer, P::send},
        // If-None-Match: weak comparison, lists, several lines, `*`.
        {"GET / HTTP/1.1\nIf-None-Match: \"v2\"", 200, kAnswer, P::not_modified},
        {"HEAD / HTTP/1.1\nIf-None-Match: \"v2\"", 200, kAnswer, P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: W/\"v2\"", 200, kAnswer, P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: \"v2\"", 200, "ETag: W/\"v2\"", P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: \"v1\", \"v2\"", 200, kAnswer, P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: \"v1\"\nIf-None-Match: \"v2\"", 200, kAnswer,
         P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: \"v1\"", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-None-Match: \"V2\"", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-None-Match: v2", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-None-Match: *", 200, kAnswer, P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: *", 200, "", P::not_modified},
        {"GET / HTTP/1.1\nIf-None-Match: \"v2\"", 200, "", P::send},
        {"GET / HTTP/1.1\nIf-None-Match: \"a,b\"", 200, "ETag: \"a,b\"", P::not_modified},
        // If-Modified-Since: not modified when Last-Modified is at or before the date.
        {"GET / HTTP/1.1\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 200, kAnswer,
         P::not_modified},
        {"GET / HTTP/1.1\nIf-Modified-Since: Mon, 07 Nov 1994 00:00:00 GMT", 200, kAnswer,
         P::not_modified},
        {"GET / HTTP/1.1\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", 200, kAnswer,
         P::not_modified},
        {"GET / HTTP/1.1\nIf-Modified-Since: Sun Nov  6 08:49:37 1994", 200, kAnswer,
         P::not_modified},
        // ...ignored when invalid, a list, with no Last-Modified, or beside If-None-Match.
        {"GET / HTTP/1.1\nIf-Modified-Since: yesterday", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\n"
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
         200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 200, "ETag: \"v2\"",
         P::send},
        {"GET / HTTP/1.1\nIf-None-Match: \"v1\"\n"
         "If-Modified-Since: Mon, 07 Nov 1994 00:00:00 GMT",
         200, kAnswer, P::send},
        // If-Match: strong comparison, before everything else.
        {"GET / HTTP/1.1\nIf-Match: \"v2\"", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-Match: W/\"v2\"", 200, kAnswer, P::failed},
        {"GET / HTTP/1.1\nIf-Match: \"v1\"", 200, kAnswer, P::failed},
        {"GET / HTTP/1.1\nIf-Match: *", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-Match: \"v1\"\nIf-None-Match: \"v2\"", 200, kAnswer, P::failed},
        {"GET / HTTP/1.1\nIf-Match: \"v2\"\nIf-None-Match: \"v2\"", 200, kAnswer, P::not_modified},
        // If-Unmodified-Since, only without If-Match.
        {"GET / HTTP/1.1\nIf-Unmodified-Since: Sat, 05 Nov 1994 00:00:00 GMT", 200, kAnswer,
         P::failed},
        {"GET / HTTP/1.1\nIf-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT", 200, kAnswer,
         P::send},
        {"GET / HTTP/1.1\nIf-Match: \"v2\"\n"
         "If-Unmodified-Since: Sat, 05 Nov 1994 00:00:00 GMT",
         200, kAnswer, P::send},
        // Only GET and HEAD, and only against a 2xx answer.
        {"POST / HTTP/1.1\nIf-None-Match: \"v2\"\nContent-Length: 0", 200, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-None-Match: \"v2\"", 404, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-Match: \"v1\"", 503, kAnswer, P::send},
        {"GET / HTTP/1.1\nIf-None-Match: \"v2\"", 206, kAnswer, P::not_modified},
    };
    // All rows fail at the same source line, so the streamed text is what identifies the row.
    for (const auto& c : cases)
        EXPECT_EQ(evaluate_preconditions(request(c.head), c.status, response_fields(c.answer)),
                  c.expected)
            << c.head << " | " << c.status << " " << c.answer;
}

// Weak comparison ignores the W/ prefix; strong comparison also needs both tags to be without it.
TEST(Conditional, EntityTagComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool weak;
        bool strong;
    };
    // Equal bytes are not enough: the unterminated tag in the sixth row is compared with itself
    // and still matches neither way. The prefix is case-sensitive, so w/ makes a tag invalid.
    const Case cases[] = {
        {"W/\"1\"", "W/\"1\"", true, false}, {"W/\"1\"", "W/\"2\"", false, false},
        {"W/\"1\"", "\"1\"", true, false},   {"\"1\"", "\"1\"", true, true},
        {"\"1\"", "1", false, false},        {"\"1", "\"1", false, false},
        {"w/\"1\"", "\"1\"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(etags_match_weakly(c.a, c.b), c.weak) << c.a << " " << c.b;
        EXPECT_EQ(etags_match_strongly(c.a, c.b), c.strong) << c.a << " " << c.b;
    }
}

TEST(Conditional, NotModifiedCarriesTheListedFieldsOnly) {
    // Last-Modified is present but must be dropped, because the ETag already serves as validator.
    auto answer = response_fields(
        "Date: Tue, 15 Nov 1994 08:12:31 GMT\nETag: \"v2\"\n"
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\nCache-Control: max-age=60\n"
        "Expires: Tue, 15 Nov 1994 09:12:31 GMT\nVary: Accept-Encoding\n"
        "Content-Location: /doc.en\nContent-Type: text/html\nContent-Length: 10\n"
        "Content-Encoding: gzip\nX-Frame-Options: DENY");
    auto fields = not_modified_fields(answer);
    std::vector<std::string> names;
    for (const auto& f : fields) names.emplace_back(f.name_string());
    // Vector equality also checks order: the input starts with Date, yet Cache-Control is expected
    // first.
    EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Content-Location", "Date", "ETag",
                                               "Expires", "Vary"}));
    EXPECT_EQ(fields[http::field::etag], "\"v2\"");
    // Without an ETag, Last-Modified is the validator a cache updates with.
    auto dated = not_modified_fields(
        response_fields("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\nContent-Length: 3"));
    EXPECT_EQ(dated[http::field::last_modified], "Sun, 06 Nov 1994 08:49:37 GMT");
    // `count` tells an absent field from an empty one, which `operator[]` would not.
    EXPECT_EQ(dated.count(http::field::content_length), 0u);
}

TEST(HttpDate, TheThreeFormsAndNothingElse) {
    using namespace std::chrono;
    // The third form names no zone and must still be read as UTC to equal this value.
    const sys_seconds expected = sys_days(1994y / November / 6) + 8h + 49min + 37s;
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(text), expected) << text;
    // The epoch is a valid result of zero seconds and must stay distinct from a failed parse.
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), sys_seconds{});
    // With 94 read as 1994 above and 05 as 2005 here, a fixed century for two-digit years would
    // fail one of them.
    EXPECT_EQ(parse_http_date("Tuesday, 15-Nov-05 08:12:31 GMT"),
              sys_days(2005y / November / 15) + 8h + 12min + 31s);
    // The whole string must match, so trailing text is refused. 31 Feb has the right shape but is
    // no calendar day, and the day needs two digits in this form.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT, x",
                            "1994-11-06T08:49:37Z", "Sun, 06 Nox 1994 08:49:37 GMT"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}

}  // namespace
}  // namespace inflight::proxy
