/*
 * Checks a bounded memory of keys that expire. Times are passed in as offsets from one starting
 * point, so expiry and eviction are exercised without sleeping.
 */
#include "handler/unshared_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace inflight::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = UnsharedKeys::Clock;

TEST(UnsharedKeys, AKeyIsRememberedForItsTimeThenForgotten) {
    constexpr auto kTtl = 1000ms;
    UnsharedKeys keys(8);
    const auto t = Clock::now();
    EXPECT_FALSE(keys.contains("GET /a", t));
    keys.remember("GET /a", t, kTtl);
    EXPECT_TRUE(keys.contains("GET /a", t + 999ms));
    EXPECT_FALSE(keys.contains("GET /b", t));
    // The end is exclusive: the key is held at 999 ms and gone at 1000 ms. This lookup also drops
    // the entry, which the size check relies on.
    EXPECT_FALSE(keys.contains("GET /a", t + 1000ms));
    EXPECT_EQ(keys.size(), 0u) << "a memory that ended is dropped";
    // Remembered again, it lasts from then; a shareable answer ends it at once.
    keys.remember("GET /a", t + 2000ms, kTtl);
    // Renewal moves the end from 3000 ms to 3500 ms, so the lookup at 3400 ms succeeds.
    keys.remember("GET /a", t + 2500ms, kTtl);
    EXPECT_TRUE(keys.contains("GET /a", t + 3400ms));
    keys.forget("GET /a");
    EXPECT_FALSE(keys.contains("GET /a", t + 2600ms));
}

TEST(UnsharedKeys, TheTableIsBoundedAndTheOldestMakesRoom) {
    constexpr auto kTtl = 60s;
    UnsharedKeys keys(3);
    const auto t = Clock::now();
    for (int i = 0; i < 3; ++i) keys.remember("k" + std::to_string(i), t + i * 1ms, kTtl);
    keys.remember("k0", t + 5ms, kTtl);  // renewed: now the newest
    // The renewal left k1 as the oldest, ahead of k2 and k0, so a fourth key in a table of three
    // pushes out k1.
    keys.remember("k3", t + 6ms, kTtl);
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys.contains("k0", t + 7ms));
    EXPECT_FALSE(keys.contains("k1", t + 7ms)) << "the oldest made room";
    EXPECT_TRUE(keys.contains("k2", t + 7ms));
    EXPECT_TRUE(keys.contains("k3", t + 7ms));
    // Many renewals and forgets keep it bounded.
    for (int i = 0; i < 1000; ++i) {
        // Five names compete for three places, and the times span about one second of a 60-second
        // life, so expiry cannot be what keeps the size down.
        keys.remember("r" + std::to_string(i % 5), t + 10ms + i * 1ms, kTtl);
        if (i % 7 == 0) keys.forget("r" + std::to_string(i % 5));
    }
    EXPECT_LE(keys.size(), 3u);
}

TEST(UnsharedKeys, ATimeOfZeroRemembersNothing) {
    UnsharedKeys keys(8);
    keys.remember("GET /a", Clock::now(), 0ms);
    // Asked before any lookup, so an expired entry dropped by contains cannot pass for one never
    // stored.
    EXPECT_TRUE(keys.empty());
    EXPECT_FALSE(keys.contains("GET /a", Clock::now()));
}

}  // namespace
}  // namespace inflight::proxy
