#include "inflight/runtime/detail/waiter_list.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstddef>
#include <vector>

namespace inflight::runtime::detail {
namespace {

// Stands for a suspended frame; never resumed, only compared.
std::coroutine_handle<> fake_frame(std::size_t i) {
    static char frames[16];
    return std::coroutine_handle<>::from_address(&frames[i]);
}

TEST(WaiterList, TakeAllUnlinksEveryWaiterAndYieldsTheirTargetsFirstToLast) {
    // Every count up to a few, odd and even, and with a waiter withdrawn from the middle.
    for (std::size_t count = 0; count <= 7; ++count) {
        for (bool withdraw_one : {false, true}) {
            WaiterList list;
            std::vector<WaiterNode> nodes(count);
            for (std::size_t i = 0; i < count; ++i) {
                nodes[i].target.runnable.handle = fake_frame(i);
                list.push_back(nodes[i]);
            }
            std::vector<std::coroutine_handle<>> expected;
            for (std::size_t i = 0; i < count; ++i) {
                if (withdraw_one && i == count / 2) {
                    list.remove(nodes[i]);
                } else {
                    expected.push_back(fake_frame(i));
                }
            }
            const std::vector<WakeTarget> targets = list.take_all();
            std::vector<std::coroutine_handle<>> taken;
            for (const WakeTarget& target : targets) taken.push_back(target.runnable.handle);
            EXPECT_EQ(taken, expected) << count << " waiters, withdraw " << withdraw_one;
            EXPECT_TRUE(list.empty());
            for (const WaiterNode& node : nodes) EXPECT_FALSE(node.linked());
            // Reusable afterwards.
            if (count > 0) {
                list.push_back(nodes[0]);
                EXPECT_EQ(list.take_all().size(), 1U);
            }
        }
    }
}

}  // namespace
}  // namespace inflight::runtime::detail
