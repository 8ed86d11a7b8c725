#include "upstream/origin_group.hpp"
#include "upstream/server_choice.hpp"
#include "upstream/server_health.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace inflight::proxy {
namespace {

using std::chrono::milliseconds;

TEST(ServerChoice, TheFewestOutstandingForTheirWeightThenTheFurthestBehind) {
    struct Case {
        std::vector<ServerLoad> servers;
        std::optional<std::size_t> excluded;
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

TEST(ServerChoice, RequestsThatNeverOverlapAreSharedAsWeighted) {
    std::vector<ServerLoad> servers{{0, 3, 0, true}, {0, 1, 0, true}, {0, 2, 0, true}};
    std::array<int, 3> picks{};
    for (int i = 0; i < 600; ++i) {
        auto chosen = choose_server(servers);
        ASSERT_TRUE(chosen);
        ++picks[*chosen];
        servers[*chosen].position += 1.0 / servers[*chosen].weight;
    }
    EXPECT_EQ(picks, (std::array<int, 3>{300, 100, 200}));
}

TEST(ServerHealth, FailuresBackOffDoublingToTheCapAndAnAnswerResets) {
    using Clock = ServerHealth::Clock;
    ServerHealth health({milliseconds(100), milliseconds(350), 2, 3});
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(health.usable(t0));
    // (failure at, out of use until): 100, 200, then the cap of 350.
    struct Step {
        milliseconds at;
        milliseconds until;
    };
    const Step steps[] = {{milliseconds(0), milliseconds(100)},
                          {milliseconds(100), milliseconds(300)},
                          {milliseconds(300), milliseconds(650)},
                          {milliseconds(650), milliseconds(1000)}};
    for (const auto& step : steps) {
        health.failed(t0 + step.at);
        EXPECT_FALSE(health.usable(t0 + step.until - milliseconds(1))) << step.at.count();
        EXPECT_TRUE(health.usable(t0 + step.until)) << step.at.count();
    }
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
        bool changed;
    };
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
        EXPECT_EQ(health.usable(now), step.up) << "check " << i;
        ++i;
    }
    // Back up by its checks, it is not held out by a back-off from before.
    health.failed(now);
    for (int n = 0; n < 3; ++n) health.checked(false);
    health.checked(true);
    health.checked(true);
    EXPECT_TRUE(health.usable(now));
}

TEST(OriginGroup, OnlyAFailureBeforeAnyAnswerSaysTheServerIsUnreachable) {
    using Kind = ProxyError::Kind;
    struct Case {
        Kind kind;
        std::string_view stage;
        bool answer_started;
        bool failure;
    };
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
    };
    for (const auto& c : cases) {
        ProxyError error{c.kind, "x", c.stage};
        error.answer_started = c.answer_started;
        EXPECT_EQ(is_server_failure(error), c.failure)
            << static_cast<int>(c.kind) << " " << c.stage << " " << c.answer_started;
    }
}

}  // namespace
}  // namespace inflight::proxy
