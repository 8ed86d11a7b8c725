// The pure parts of ops/: the access log's lines, JSON strings, the /proc readers, the metrics'
// text, and readiness.

#include "http/http_date.hpp"
#include "ops/access_log.hpp"
#include "ops/histogram.hpp"
#include "ops/json_text.hpp"
#include "ops/process_stats.hpp"
#include "ops/prometheus_page.hpp"
#include "ops/readiness.hpp"
#include "ops/upstream_failure.hpp"
#include "upstream/upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"

namespace inflight::proxy {
namespace {

using namespace std::chrono_literals;
using Format = Settings::LogFormat;

// 15 Dec 2026 10:00:00.250 UTC.
const auto kNow = std::chrono::system_clock::time_point{} + 1'797'328'800s + 250ms;

TEST(JsonText, EscapesWhatWouldEndTheStringOrTheLineAndKeepsValidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The case with a NUL passes its length, 9, because a string built from the bare literal would
    // end at the NUL.
    const std::vector<Case> cases{
        {"/plain?a=1&b=2", R"("/plain?a=1&b=2")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"line\nforged\r\t", R"("line\nforged\r\t")"},
        {std::string("nul\0bell\a", 9) + "\x1f\x7f", R"("nul\u0000bell\u0007\u001f\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, overlong forms, a surrogate, a
        // code point past U+10FFFF, and bytes that never start one.
        {"\x80", R"("\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// The quote in the user agent comes out as "?", since a raw one would end the quoted field early.
// A status of 0 and a body of 0 bytes are both written as a dash, and "cut" follows the route when
// the answer was not complete.
TEST(AccessLog, CombinedCountsTheBodysBytesAndWritesADashForNone) {
    const auto request =
        testing::request("GET /page HTTP/1.1\nHost: h\nUser-Agent: t\"x\nReferer: r");
    struct Case {
        unsigned status;
        std::size_t body_bytes;
        bool complete;
        Route route;
        const char* tail;
    };
    const std::vector<Case> cases{
        {200, 6, true, Route::fetched, "\" 200 6 \"r\" \"t?x\" 12ms fetched\n"},
        {304, 0, true, Route::joined, "\" 304 - \"r\" \"t?x\" 12ms joined\n"},
        {200, 3, false, Route::peer, "\" 200 3 \"r\" \"t?x\" 12ms peer cut\n"},
        {0, 0, true, Route::left, "\" - - \"r\" \"t?x\" 12ms left\n"},
    };
    for (const auto& c : cases) {
        // The record points at the request instead of holding a copy, so the request must live
        // until the line is formatted. The last member is null because no upstream exchange is
        // reported.
        const AccessRecord record{"10.0.0.1", &request, c.status, c.body_bytes,
                                  c.complete, 12ms,     c.route,  nullptr};
        // The start of the line is the same for all cases, so the table holds only the tail. The
        // 250 ms of kNow do not show: this format's time has whole seconds.
        EXPECT_EQ(
            AccessLog::format(record, Format::combined, kNow),
            std::string("10.0.0.1 - - [15/Dec/2026:10:00:00 +0000] \"GET /page HTTP/1.1") + c.tail);
    }
}

// The version is set after parsing, because the text parser takes only HTTP/1.x. The log writes
// HTTP/2 as "HTTP/2.0", while Via shortens it to "2". Referer and User-Agent are absent here and
// become "-".
TEST(AccessLog, NamesTheProtocolTheRequestCameIn) {
    const std::vector<std::pair<unsigned, std::string>> cases{
        {10, "HTTP/1.0"}, {11, "HTTP/1.1"}, {20, "HTTP/2.0"}};
    for (const auto& [version, protocol] : cases) {
        auto request = testing::request("GET /page HTTP/1.1\nHost: h");
        request.version(version);
        const AccessRecord record{"10.0.0.1", &request,       200,    6, true,
                                  12ms,       Route::fetched, nullptr};
        EXPECT_EQ(AccessLog::format(record, Format::combined, kNow),
                  "10.0.0.1 - - [15/Dec/2026:10:00:00 +0000] \"GET /page " + protocol +
                      "\" 200 6 \"-\" \"-\" 12ms fetched\n");
    }
}

// Times are printed in seconds with six decimals, so 12 ms is 0.012000 and 11'500 microseconds are
// 0.011500. The %0A in the target stays as sent, undecoded, and the accented letter passes through
// because it is valid UTF-8.
TEST(AccessLog, JsonHasTheUpstreamExchangeAndEscapesWhatTheClientSent) {
    const auto request =
        testing::request("GET /a\"b%0A HTTP/1.1\nHost: h\nUser-Agent: evil\"}\\ \xc3\xa9");
    const UpstreamExchange fetched{"127.0.0.1:8000", 11'500us, 200, false};
    const AccessRecord record{"10.0.0.1", &request, 200, 6, true, 12ms, Route::fetched, &fetched};
    EXPECT_EQ(AccessLog::format(record, Format::json, kNow),
              "{\"time\":\"2026-12-15T10:00:00.250Z\",\"client\":\"10.0.0.1\",\"method\":\"GET\","
              "\"target\":\"/a\\\"b%0A\",\"protocol\":\"HTTP/1.1\",\"status\":200,"
              "\"body_bytes\":6,\"referer\":null,\"user_agent\":\"evil\\\"}\\\\ \xc3\xa9\","
              "\"duration\":0.012000,\"route\":\"fetched\",\"complete\":true,"
              "\"upstream_addr\":\"127.0.0.1:8000\",\"upstream_status\":200,"
              "\"upstream_duration\":0.011500}\n");

    // No request line, nothing answered, no exchange: nulls, and no upstream fields.
    const AccessRecord nothing{"", nullptr, 0, 0, false, 0ms, Route::left, nullptr};
    // An empty client address and a status of 0 count as unknown and become null, but body_bytes
    // stays a plain 0. The upstream keys are left out altogether, not set to null.
    EXPECT_EQ(AccessLog::format(nothing, Format::json, kNow),
              "{\"time\":\"2026-12-15T10:00:00.250Z\",\"client\":null,\"method\":null,"
              "\"target\":null,\"protocol\":null,\"status\":null,\"body_bytes\":0,"
              "\"referer\":null,\"user_agent\":null,\"duration\":0.000000,\"route\":\"left\","
              "\"complete\":false}\n");

    // A server that answered nothing: its address, its time, a null status.
    const UpstreamExchange refused{"[::1]:9", 2ms, 0, false};
    // The client still got an answer, a 502 of 40 bytes, so only the upstream status is null. The
    // search text includes the closing brace and newline, which pins the upstream fields to the
    // end of the line.
    const AccessRecord failed{"::1", &request, 502, 40, true, 3ms, Route::passed, &refused};
    const std::string line = AccessLog::format(failed, Format::json, kNow);
    EXPECT_NE(line.find(",\"upstream_addr\":\"[::1]:9\",\"upstream_status\":null,"
                        "\"upstream_duration\":0.002000}\n"),
              std::string::npos)
        << line;
}

// The kind alone decides the type, except for a timeout, where the stage tells a connection that
// was never ready from an answer that did not come. An empty stage counts as the latter.
TEST(UpstreamFailure, EachFailureHasItsRfc9209ErrorType) {
    using Kind = ProxyError::Kind;
    struct Case {
        Kind kind;
        std::string_view stage;
        std::string_view type;
    };
    const Case cases[] = {
        {Kind::unreachable, "connect", "destination_unavailable"},
        {Kind::unreachable, "read", "destination_unavailable"},
        // Connecting, the TLS handshake included, is not yet waiting for an answer.
        {Kind::timed_out, "connect", "connection_timeout"},
        {Kind::timed_out, "handshake", "connection_timeout"},
        {Kind::timed_out, "read", "http_response_timeout"},
        {Kind::timed_out, "", "http_response_timeout"},  // no connection free in the pool
        {Kind::malformed, "read", "http_protocol_error"},
        {Kind::too_large, "read", "http_response_body_size"},
        {Kind::tls_certificate, "handshake", "tls_certificate_error"},
        {Kind::tls_protocol, "handshake", "tls_protocol_error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_status_error(ProxyError{c.kind, "x", c.stage}), c.type)
            << static_cast<int>(c.kind) << " " << c.stage;
}

// The parser has to look for the last ")" since the name "(a) b) (c)" would mislead a search for
// the first one or a split at spaces. Counting the process id as field 1, the values wanted are
// fields 14, 15, 22 and 24; they differ from their neighbours, so a count that is off by one shows
// up.
TEST(ProcessStats, ReadsTheFieldsAfterTheLastParenthesis) {
    // The command name may hold spaces and parentheses of its own.
    const std::string fields =
        " S 1 1 1 0 -1 4194560 100 0 0 0 250 130 0 0 20 0 3 0 123456 5000000 789 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0\n";
    for (const std::string name : {"(inflight-proxy)", "(a) b) (c)", "()"}) {
        const auto stat = parse_proc_stat("4242 " + name + fields);
        ASSERT_TRUE(stat.has_value()) << name;
        EXPECT_EQ(stat->user_ticks, 250u);
        EXPECT_EQ(stat->system_ticks, 130u);
        EXPECT_EQ(stat->start_ticks, 123456u);
        EXPECT_EQ(stat->rss_pages, 789u);
    }
    // Nothing at all, no parentheses, a line cut before the tick counts, and a tick count that is
    // no number: all must give no result, not one filled with zeros.
    for (const char* bad : {"", "4242 inflight S 1 2 3", "4242 (x) S 1 1 1 0 -1 4194560",
                            "4242 (x) S 1 1 1 0 -1 4194560 100 0 0 0 x 130 0 0 20 0 3 0 1 2 3"})
        EXPECT_FALSE(parse_proc_stat(bad).has_value()) << bad;
}

TEST(ProcessStats, ReadsTheBootTimeAndTheSoftLimitOfOpenFiles) {
    // The line is found among others by its whole key, so "btimes 5" does not count, and a value
    // that is no number gives nothing.
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1798911280\nprocesses 9\n"),
              std::optional<std::uint64_t>(1798911280));
    EXPECT_FALSE(parse_boot_time("cpu  1 2 3\nbtimes 5\n").has_value());
    EXPECT_FALSE(parse_boot_time("btime soon\n").has_value());

    const std::string limits =
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        "Max open files            1024                 524288               files     \n";
    // The first column after the name is the soft limit, so the answer is 1024 and not the hard
    // limit of 524288.
    EXPECT_EQ(parse_max_open_files(limits), std::optional<std::uint64_t>(1024));
    // "unlimited" has no number to report, so it gives the same empty result as a missing line.
    EXPECT_FALSE(parse_max_open_files(
                     "Max open files            unlimited            unlimited            files\n")
                     .has_value());
    EXPECT_FALSE(parse_max_open_files("Max processes 10 10 processes\n").has_value());
}

// This one reads the real /proc of the test process, so it needs Linux. Each name is searched with
// a newline before it and a space after, which skips the comment lines that also mention it.
TEST(ProcessStats, TheMetricsOfThisProcessAreThere) {
    const std::string text = process_metrics();
    for (const char* name :
         {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
          "process_max_fds ", "process_start_time_seconds "})
        EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << text;
    // The start is now-ish: after the boot of this century, before the clock now.
    const auto at = text.find("\nprocess_start_time_seconds ");
    ASSERT_NE(at, std::string::npos);
    // 28 is the length of the text searched for: the 26 letters and underscores of the name, the
    // newline and the space. stod stops at the end of the line by itself.
    const double start = std::stod(text.substr(at + 28));
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The window reaches one day back, enough for a test process just started. A start time
    // counted from boot instead of from the epoch would fall far below it.
    EXPECT_GT(start, now - 24 * 3600.0);
    // The extra second leaves room for rounding in the start time.
    EXPECT_LE(start, now + 1);
}

TEST(PrometheusPage, LabelValuesAreEscapedAndHistogramsAreCumulative) {
    EXPECT_EQ(label("upstream", "a\"b\\c\nd"), R"(upstream="a\"b\\c\nd")");
    // Values are written in plain decimal without losing digits; a stream's default six digits
    // would turn 1798911280.5 into 1.79891e+09.
    EXPECT_EQ(number_text(0.0025), "0.0025");
    EXPECT_EQ(number_text(1798911280.5), "1798911280.5");

    // Each bucket counts all observations up to its bound: 1 at 0.001 and still 1 at 0.0025, 3
    // from 0.005 on, and 4 only at +Inf, which has to equal the count. The sum is 0.0005 + 0.003 +
    // 0.003 + 20 = 20.0065 seconds.
    Histogram histogram;
    histogram.observe(500us);  // first bucket
    histogram.observe(3ms);    // 0.005
    histogram.observe(3ms);    // 0.005
    histogram.observe(20s);    // beyond the last bound
    // The page puts its prefix before the family name, so "d" appears as p_d.
    PrometheusPage page("p_");
    histogram.append_to(page, "d", label("upstream", "h:1"));
    const std::string text = page.take();
    for (const char* line :
         {"p_d_bucket{upstream=\"h:1\",le=\"0.001\"} 1\n",
          "p_d_bucket{upstream=\"h:1\",le=\"0.0025\"} 1\n",
          "p_d_bucket{upstream=\"h:1\",le=\"0.005\"} 3\n",
          "p_d_bucket{upstream=\"h:1\",le=\"10\"} 3\n",
          "p_d_bucket{upstream=\"h:1\",le=\"+Inf\"} 4\n", "p_d_sum{upstream=\"h:1\"} 20.006500\n",
          "p_d_count{upstream=\"h:1\"} 4\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// Readiness asks the origin side through `OriginHealth`; the group's own answer is tested with
// the group (origin_group_test.cpp).
class FakeHealth final : public OriginHealth {
public:
    // Public so that a test can flip it between two questions; the time passed to any_healthy
    // plays no part.
    bool healthy = true;
    bool any_healthy(std::chrono::steady_clock::time_point) const override { return healthy; }
};

// An empty answer means ready; any other text is the reason why not. The origin's state can go
// back and forth, and the answer follows it each time.
TEST(Readiness, SaysWhyNotUntilListeningWhileDrainingAndWithNoHealthyOrigin) {
    const auto now = std::chrono::steady_clock::now();
    FakeHealth origins;
    // Readiness asks origins again at each call, so the changes below show without building it
    // anew. origins is declared first and therefore outlives it.
    Readiness readiness(origins);
    EXPECT_EQ(readiness.why_not(now), "not listening yet");
    readiness.listening();
    EXPECT_EQ(readiness.why_not(now), "");
    origins.healthy = false;
    EXPECT_EQ(readiness.why_not(now), "no origin server is healthy");
    origins.healthy = true;
    EXPECT_EQ(readiness.why_not(now), "");
    readiness.draining();
    // The origin is healthy and listening() was called, yet draining alone is enough to be not
    // ready.
    EXPECT_EQ(readiness.why_not(now), "draining");
}

TEST(HttpDate, FormatsTheImfFixdate) {
    using namespace std::chrono;
    EXPECT_EQ(format_http_date(sys_days{1994y / November / 6} + 8h + 49min + 37s),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(sys_days{2026y / December / 15} + 10h),
              "Tue, 15 Dec 2026 10:00:00 GMT");
    // 2000 is a leap year although it is divisible by 100, and midnight shows that zero hours,
    // minutes and seconds keep two digits.
    EXPECT_EQ(format_http_date(sys_days{2000y / February / 29}), "Tue, 29 Feb 2000 00:00:00 GMT");
    const auto when = sys_days{2031y / January / 1} + 23h + 59min + 59s;
    // Formatting and then parsing must return the same instant. This holds for whole seconds,
    // since the text carries nothing finer.
    EXPECT_EQ(parse_http_date(format_http_date(when)), std::optional<sys_seconds>(when));
}

}  // namespace
}  // namespace inflight::proxy
