/*
 * Checks that tunnel places are limited and counted in a shared Stats. A Slot holds its place
 * until destroyed, so the tests steer the open count through scopes and container removal.
 */
#include "client/tunnel_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace inflight::proxy {
namespace {

TEST(TunnelSlots, PlacesBeyondTheLimitAreRefusedAndCountedUntilOneIsGivenBack) {
    Stats stats;
    TunnelSlots slots(stats);
    std::vector<TunnelSlots::Slot> held;
    held.push_back(slots.take(2));
    held.push_back(slots.take(2));
    EXPECT_TRUE(held[0] && held[1]);
    // The refused Slot is a temporary destroyed at once, and the open count below stays at 2.
    EXPECT_FALSE(slots.take(2));
    EXPECT_EQ(stats.open_tunnels.load(), 2);
    EXPECT_EQ(stats.refused_tunnels.load(), 1u);
    held.pop_back();
    EXPECT_EQ(stats.open_tunnels.load(), 1);
    {
        TunnelSlots::Slot again = slots.take(2);
        EXPECT_TRUE(again);
        // A moved-from place gives nothing back.
        TunnelSlots::Slot moved(std::move(again));
        EXPECT_EQ(stats.open_tunnels.load(), 2);
    }
    EXPECT_EQ(stats.open_tunnels.load(), 1);
    EXPECT_EQ(stats.refused_tunnels.load(), 1u);
}

TEST(TunnelSlots, ALowerLimitRefusesNewTunnelsAndLeavesTheOpenOnesBe) {
    Stats stats;
    TunnelSlots slots(stats);
    TunnelSlots::Slot first = slots.take(2);
    TunnelSlots::Slot second = slots.take(2);
    // The limit comes with each call, so two open tunnels exceed a new limit of 1 without losing
    // their places.
    EXPECT_FALSE(slots.take(1));
    EXPECT_FALSE(slots.take(0));
    EXPECT_TRUE(first && second);
    EXPECT_EQ(stats.open_tunnels.load(), 2);
    EXPECT_EQ(stats.refused_tunnels.load(), 2u);
}

}  // namespace
}  // namespace inflight::proxy
