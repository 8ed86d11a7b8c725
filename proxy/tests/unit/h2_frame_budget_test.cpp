#include "client/h2_frame_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace inflight::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = FrameBudget::Clock;

// Spends at `now` until refused; how many it took (at most `limit`).
int spend_all(FrameBudget& budget, Clock::time_point now, int limit = 1000) {
    int spent = 0;
    while (spent < limit && budget.spend(now)) ++spent;
    return spent;
}

TEST(FrameBudget, ABurstIsAllowedAndTheNextFrameIsRefused) {
    FrameBudget budget(5, 10);
    const auto now = Clock::now();
    EXPECT_EQ(spend_all(budget, now), 5);
    EXPECT_FALSE(budget.spend(now));
}

TEST(FrameBudget, TokensComeBackAtTheRateAndNoMoreThanTheBurst) {
    FrameBudget budget(5, 10);
    const auto start = Clock::now();
    ASSERT_EQ(spend_all(budget, start), 5);
    // 10 a second: one per 100 ms, in whole tokens, the rest of the time kept.
    EXPECT_FALSE(budget.spend(start + 99ms));
    EXPECT_TRUE(budget.spend(start + 100ms));
    EXPECT_FALSE(budget.spend(start + 150ms));
    EXPECT_EQ(spend_all(budget, start + 350ms), 2);
    // A long pause refills the bucket to its burst, never beyond.
    EXPECT_EQ(spend_all(budget, start + 1h), 5);
}

TEST(FrameBudget, AClientThatKeepsToTheRateIsNeverRefused) {
    FrameBudget budget(2, 10);
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.spend(start + i * 100ms)) << i;
}

}  // namespace
}  // namespace inflight::proxy
