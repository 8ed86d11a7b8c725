/*
 * Checks the hop limit on TRACE and OPTIONS and the reply to a TRACE that ends at this proxy.
 * `check_max_forwards` turns the method and fields into a verdict, with a new field value when the
 * count has to be lowered, and `reflect_trace` writes the request back as text without the fields
 * a predicate picks out.
 */
#include "http/max_forwards.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"

namespace inflight::proxy {
namespace {

using testing::request;
using Verdict = MaxForwards::Verdict;

TEST(MaxForwards, TraceAndOptionsCountDownAndStopAtZero) {
    struct Case {
        const char* head;
        Verdict verdict;
        std::optional<std::uint64_t> next;
    };
    // An empty `next` means there is no new value to write, which differs from 0: a TRACE with 1
    // is still forwarded, now carrying 0. A number beyond 64 bits is capped at
    // 18446744073709551615 and then lowered by one, ending in 614. "00" is zero by value.
    const std::vector<Case> cases{
        {"OPTIONS /x HTTP/1.1\nHost: h", Verdict::forward, std::nullopt},
        {"OPTIONS /x HTTP/1.1\nHost: h\nMax-Forwards: 0", Verdict::answer_here, std::nullopt},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: 0", Verdict::answer_here, std::nullopt},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: 00", Verdict::answer_here, std::nullopt},
        {"OPTIONS /x HTTP/1.1\nHost: h\nMax-Forwards: 5", Verdict::forward, 4},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: 1", Verdict::forward, 0},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: 99999999999999999999999", Verdict::forward,
         18446744073709551614u},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: -1", Verdict::malformed, std::nullopt},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: 1, 2", Verdict::malformed, std::nullopt},
        {"TRACE /x HTTP/1.1\nHost: h\nMax-Forwards: 1\nMax-Forwards: 1", Verdict::malformed,
         std::nullopt},
        {"OPTIONS /x HTTP/1.1\nHost: h\nMax-Forwards: ", Verdict::malformed, std::nullopt},
        // Other methods forward the field as it stands.
        {"GET /x HTTP/1.1\nHost: h\nMax-Forwards: 0", Verdict::forward, std::nullopt},
        {"POST /x HTTP/1.1\nHost: h\nMax-Forwards: x", Verdict::forward, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const auto r = request(c.head);
        const MaxForwards hops = check_max_forwards(r.method(), r);
        EXPECT_EQ(hops.verdict, c.verdict);
        EXPECT_EQ(hops.next, c.next);
    }
}

TEST(MaxForwards, ATraceIsReflectedWithoutItsSensitiveFields) {
    const auto r = request(
        "TRACE /x HTTP/1.1\nHost: h\nCookie: s=1\nAuthorization: Basic Zm9v\nX-Token: t\n"
        "Via: 1.1 edge");
    // The predicate decides what is left out; the request line and the other fields come back in
    // order, with a blank line at the end.
    const std::string text = reflect_trace("TRACE /x HTTP/1.1", r, [](std::string_view name) {
        return name == "Cookie" || name == "Authorization" || name == "X-Token";
    });
    EXPECT_EQ(text, "TRACE /x HTTP/1.1\r\nHost: h\r\nVia: 1.1 edge\r\n\r\n");
}

}  // namespace
}  // namespace inflight::proxy
