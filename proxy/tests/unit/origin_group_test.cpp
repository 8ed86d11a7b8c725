/*
 * Unit tests for how the proxy chooses an origin server, takes a failing one out of use and brings
 * it back. The choice is tested on hand-written load records and health on failures, answers and
 * check results, with the time passed in, so no test sleeps. The group tests run picks, an update
 * and a real exchange over loopback, and read the results back from the metrics text, so they
 * depend on its exact format. A last table fixes which errors count against a server at all.
 */
#include "upstream/origin_group.hpp"
#include "upstream/server_choice.hpp"
#include "upstream/server_health.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace inflight::proxy {
namespace {

using std::chrono::milliseconds;

TEST(ServerChoice, TheFewestOutstandingForTheirWeightThenTheFurthestBehind) {
    struct Case {
        // In order: outstanding requests, weight, position, usable. In the second row 2/1 = 2 is
        // compared with 3/2 = 1.5, so index 1 wins although it has more requests open.
        std::vector<ServerLoad> servers;
        std::optional<std::size_t> excluded;
        // An index into `servers`, or empty when none may be chosen, which is not the same as
        // index 0.
        std::optional<std::size_t> chosen;
        const char* what;
    };
    const Case cases[] = {
        {{{3, 1, 0, true}, {1, 1, 9, true}}, {}, 1, "fewer outstanding wins over position"},
        {{{2, 1, 0, true}, {3, 2, 0, true}}, {}, 1, "3 of weight 2 is fewer than 2 of weight 1"},
        {{{0, 1, 5, true}, {0, 1, 4, true}}, {}, 1, "equals: the one furthest behind"},
        {{{0, 1, 4, true}, {0, 1, 4, true}}, {}, 0, "all equal: the first"},
        {{{0, 1, 0, false}, {5, 1, 9, true}}, {}, 1, "an unusable server is never chosen"},
        {{{0, 1, 0, true}, {5, 1, 9, true}}, 0, 1, "nor the excluded one"},
        {{{0, 1, 0, true}}, 0, std::nullopt, "none other than the excluded"},
        {{{0, 1, 0, false}, {0, 1, 0, false}}, {}, std::nullopt, "none usable"},
        {{}, {}, std::nullopt, "no servers"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_server(c.servers, c.excluded), c.chosen) << c.what;
}

// Nothing is outstanding at any pick, so only the position decides. Six picks give the servers 3,
// 1 and 2 and move each position on by 1, so 600 picks give 300, 100 and 200.
TEST(ServerChoice, RequestsThatNeverOverlapAreSharedAsWeighted) {
    std::vector<ServerLoad> servers{{0, 3, 0, true}, {0, 1, 0, true}, {0, 2, 0, true}};
    std::array<int, 3> picks{};
    for (int i = 0; i < 600; ++i) {
        auto chosen = choose_server(servers);
        ASSERT_TRUE(chosen);
        ++picks[*chosen];
        // The test moves the position itself: a pick costs 1/3, 1 or 1/2 here, so a heavier server
        // falls behind again sooner and is chosen more often.
        servers[*chosen].position += 1.0 / servers[*chosen].weight;
    }
    EXPECT_EQ(picks, (std::array<int, 3>{300, 100, 200}));
}

TEST(ServerHealth, FailuresBackOffDoublingToTheCapAndAnAnswerResets) {
    using Clock = ServerHealth::Clock;
    // First back-off, cap, then the passed checks in a row that bring a server up (2) and the
    // failed ones that take it down (3). Only the first two matter in this test.
    ServerHealth health({milliseconds(100), milliseconds(350), 2, 3});
    // A fixed start instead of the current time: adding offsets to it lets the limits be tested to
    // the millisecond.
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(health.usable(t0));
    // (failure at, out of use until): 100, 200, then the cap of 350.
    struct Step {
        milliseconds at;
        milliseconds until;
    };
    // Each failure comes just as the back-off before it ends: 0 + 100 = 100, 100 + 200 = 300, then
    // 300 + 350 = 650, because doubling to 400 would pass the cap, and 650 + 350 = 1000.
    const Step steps[] = {{milliseconds(0), milliseconds(100)},
                          {milliseconds(100), milliseconds(300)},
                          {milliseconds(300), milliseconds(650)},
                          {milliseconds(650), milliseconds(1000)}};
    for (const auto& step : steps) {
        health.failed(t0 + step.at);
        // The end of a back-off is exclusive: a millisecond before `until` the server is still
        // out, at `until` itself it is usable.
        EXPECT_FALSE(health.usable(t0 + step.until - milliseconds(1))) << step.at.count();
        EXPECT_TRUE(health.usable(t0 + step.until)) << step.at.count();
    }
    // Had the answer not reset the row, the failure at 2000 would hold the server out for the
    // capped 350, until 2350, and the expectation at 2100 would fail.
    health.answered();
    health.failed(t0 + milliseconds(2000));
    EXPECT_TRUE(health.usable(t0 + milliseconds(2100)));  // the first back-off again
}

TEST(ServerHealth, ChecksTakeItDownAfterFallAndBackAfterRise) {
    using Clock = ServerHealth::Clock;
    ServerHealth health({milliseconds(100), milliseconds(1000), 2, 3});
    const auto now = Clock::time_point{} + std::chrono::hours(1);
    // (check passed, up after it, changed)
    struct Step {
        bool ok;
        bool up;
        // What `checked` returns: true just for the check that flips the state, not for those that
        // confirm it.
        bool changed;
    };
    // Counting from 0, check 2 passes after two failures, so the count starts over and checks 3 to
    // 5 take the server down. The failure at check 7 breaks the rise in the same way, which leaves
    // checks 8 and 9 to bring it back.
    const Step steps[] = {
        {false, true, false}, {false, true, false},  {true, true, false},   // the row is broken
        {false, true, false}, {false, true, false},  {false, false, true},  // three in a row
        {true, false, false}, {false, false, false}, {true, false, false},
        {true, true, true},  // two passed in a row
    };
    int i = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(health.checked(step.ok), step.changed) << "check " << i;
        EXPECT_EQ(health.up(), step.up) << "check " << i;
        // No request has failed yet, so there is no back-off and usability follows the checks
        // alone.
        EXPECT_EQ(health.usable(now), step.up) << "check " << i;
        ++i;
    }
    // Back up by its checks, it is not held out by a back-off from before.
    health.failed(now);
    // Three failed checks take it down and two passed ones bring it up, all with the 100 ms
    // back-off from `now` still running. Being usable at that same `now` therefore shows that the
    // rise cleared the back-off.
    for (int n = 0; n < 3; ++n) health.checked(false);
    health.checked(true);
    health.checked(true);
    EXPECT_TRUE(health.usable(now));
}

// With checks turned off no passed check could ever bring the server back, so `configure` has to
// do it. While checks stay on, the server remains down until one passes.
TEST(ServerHealth, ChecksTurnedOffBringBackAServerTheyHeldDown) {
    using Clock = ServerHealth::Clock;
    const auto now = Clock::time_point{} + std::chrono::hours(1);
    struct Case {
        bool still_checked;
        bool up;
    };
    const Case cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        // A fall of 1, so the single failed check below is enough to take the server down.
        ServerHealth health({milliseconds(100), milliseconds(1000), 2, 1});
        health.checked(false);
        ASSERT_FALSE(health.up());
        // Lowers the rise from 2 to 1 on a server that is already down. The new settings alone
        // must not bring it up; they apply from the next check.
        health.configure({milliseconds(100), milliseconds(1000), 1, 1}, c.still_checked);
        EXPECT_EQ(health.up(), c.up) << c.still_checked;
        EXPECT_EQ(health.usable(now), c.up) << c.still_checked;
        if (c.still_checked) {
            EXPECT_TRUE(health.checked(true)) << "the new rise of 1 brings it back";
            EXPECT_TRUE(health.up());
        }
    }
}

// The servers in the group's metrics, and each one's requests so far.
std::map<std::string, int> requests_by_server(const OriginGroup& group) {
    std::map<std::string, int> out;
    std::istringstream lines(group.metrics());
    const std::string prefix = "inflight_proxy_origin_requests_total{server=\"";
    for (std::string line; std::getline(lines, line);) {
        // `rfind` from position 0 matches only at the start of the line, which skips comment lines
        // and the other series.
        if (line.rfind(prefix, 0) != 0) continue;
        const auto end = line.find('"', prefix.size());
        out[line.substr(prefix.size(), end - prefix.size())] = std::stoi(line.substr(end + 3));
    }
    return out;
}

TEST(OriginGroup, AnUpdateReplacesTheServersAndOneThatStaysKeepsItsCounts) {
    boost::asio::io_context ioc;
    OriginGroup::Settings settings;
    // Host, port and weight. The same address with different ports makes different servers.
    settings.servers = {{"127.0.0.1", 1, 1}, {"127.0.0.1", 2, 1}};
    OriginGroup group(ioc, settings);
    ASSERT_TRUE(group.pick());
    ASSERT_TRUE(group.pick());
    EXPECT_EQ(requests_by_server(group),
              (std::map<std::string, int>{{"127.0.0.1:1", 1}, {"127.0.0.1:2", 1}}));

    settings.servers = {{"127.0.0.1", 2, 3}, {"127.0.0.1", 3, 1}};
    // The names are resolved before `update` is entered, so a failure there throws while the group
    // still has its old servers.
    group.update(settings, OriginGroup::resolve(ioc, settings.servers));
    EXPECT_EQ(requests_by_server(group),
              (std::map<std::string, int>{{"127.0.0.1:2", 1}, {"127.0.0.1:3", 0}}));
    // The server that stayed has its new weight: with its old one the two would alternate.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(group.pick());
    EXPECT_EQ(requests_by_server(group),
              (std::map<std::string, int>{{"127.0.0.1:2", 5}, {"127.0.0.1:3", 3}}));

    // A name that does not resolve is refused before anything changes.
    const std::vector<OriginGroup::Entry> bad{{"127.0.0.1", 4, 1}, {"no-such-host.invalid", 80, 1}};
    // The good entry stands first to show that one bad name refuses the whole list. Names under
    // `.invalid` are reserved and never resolve in public DNS.
    try {
        (void)OriginGroup::resolve(ioc, bad);
        ADD_FAILURE() << "resolved a name that has no address";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'no-such-host.invalid'"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(requests_by_server(group).size(), 2u);
    group.shutdown();
}

TEST(OriginGroup, OnlyAFailureBeforeAnyAnswerSaysTheServerIsUnreachable) {
    using Kind = ProxyError::Kind;
    struct Case {
        Kind kind;
        std::string_view stage;
        // Tells apart two errors with the same kind and stage: unreachable while reading counts
        // against the server before an answer has begun, but not after.
        bool answer_started;
        bool failure;
    };
    // A time-out counts while connecting or in the handshake, but not while reading, where the
    // server may just be slow, nor with an empty stage, where no server was at fault.
    const Case cases[] = {
        {Kind::unreachable, "connect", false, true},  // refused
        {Kind::timed_out, "connect", false, true},
        {Kind::unreachable, "write", false, true},  // reset while sending
        {Kind::unreachable, "read", false, true},   // reset or closed before any answer
        {Kind::unreachable, "read", true, false},   // cut mid-answer
        {Kind::timed_out, "read", false, false},    // slow, not gone
        {Kind::timed_out, "", false, false},        // no connection free in the pool
        {Kind::malformed, "read", true, false},
        {Kind::too_large, "read", true, false},
        {Kind::abandoned, "", false, false},
        // A TLS handshake is part of connecting: nothing of the request went out.
        {Kind::tls_certificate, "handshake", false, true},
        {Kind::tls_protocol, "handshake", false, true},
        {Kind::timed_out, "handshake", false, true},
    };
    for (const auto& c : cases) {
        ProxyError error{c.kind, "x", c.stage};
        error.answer_started = c.answer_started;
        EXPECT_EQ(is_server_failure(error), c.failure)
            << static_cast<int>(c.kind) << " " << c.stage << " " << c.answer_started;
    }
}

// Two ports nothing listens on: the GET fails over from the first refusing server to the other,
// which refuses too, so the outcome names the second, both are out of use, and readiness (which
// asks `any_healthy`) hears that no server is. The latency series exist for each server, with
// no answer in them.
TEST(OriginGroup, RefusingServersAreOutOfUseAndTheOutcomeNamesTheLastTried) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    // Bound, so no one else takes the ports, but never listening: connections are refused.
    std::vector<asio::ip::tcp::acceptor> held;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
        auto& socket = held.emplace_back(ioc);
        socket.open(asio::ip::tcp::v4());
        // Port 0 lets the system choose a free port, which is read back below. The sockets stay in
        // `held` to the end of the test, so the ports stay taken.
        socket.bind({asio::ip::make_address("127.0.0.1"), 0});
        ports.push_back(socket.local_endpoint().port());
    }
    OriginGroup::Settings settings{};
    settings.pool.max_connections = 2;
    settings.pool.max_body_bytes = 1 << 20;
    for (const auto port : ports) settings.servers.push_back({"127.0.0.1", port, 1});
    OriginGroup group(ioc, settings);
    EXPECT_TRUE(group.any_healthy());

    std::optional<OriginGroup::Outcome> outcome;
    http::request<http::string_body> request{http::verb::get, "/", 11};
    asio::co_spawn(ioc, group.exchange(std::move(request), {}),
                   [&](std::exception_ptr, OriginGroup::Outcome o) { outcome = std::move(o); });
    // Returns once no work is left, so the exchange has finished and its handler, which writes to
    // the local `outcome`, has run.
    ioc.run();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<ProxyError>(outcome->result));
    // One entry for each server, in the order tried: the request went to both and came back to
    // neither.
    ASSERT_EQ(outcome->failures.size(), 2u) << std::get<ProxyError>(outcome->result).message();
    ASSERT_TRUE(outcome->server);
    EXPECT_EQ(*outcome->server, outcome->failures[1].first);
    EXPECT_NE(outcome->failures[0].first, outcome->failures[1].first);
    // Asked through the base interface with the time given, since a back-off runs out by itself
    // and the answer depends on the moment.
    const OriginHealth& health = group;
    EXPECT_FALSE(health.any_healthy(std::chrono::steady_clock::now()));

    const std::string text = group.metrics();
    for (const auto port : ports) {
        const std::string server = "{server=\"127.0.0.1:" + std::to_string(port) + "\"";
        // The line break at the end makes the value exact: without it, a count of 1 would also be
        // found in a count of 10.
        for (const std::string& line :
             {"inflight_proxy_origin_up" + server + "} 0\n",
              "inflight_proxy_origin_failures_total" + server + "} 1\n",
              "inflight_proxy_origin_duration_seconds_count" + server + "} 0\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_NE(text.find("# TYPE inflight_proxy_origin_duration_seconds histogram\n"),
              std::string::npos);
    group.shutdown();
}

}  // namespace
}  // namespace inflight::proxy
