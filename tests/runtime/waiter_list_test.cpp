#include "inflight/runtime/detail/waiter_list.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstddef>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::runtime::detail {
namespace {

// Stands for a suspended frame; never resumed, only compared.
Resumable fake_frame(std::size_t i) {
    alignas(16) static char frames[16][16];
    return std::coroutine_handle<>::from_address(&frames[i]);
}

// Targets are captured on a running runtime; none is woken here.
Task<void> take_all_cases() {
    // Every count up to a few, odd and even, and with a waiter withdrawn from the middle.
    for (std::size_t count = 0; count <= 7; ++count) {
        for (bool withdraw_one : {false, true}) {
            WaiterList list;
            std::vector<WaiterNode> nodes(count);
            for (std::size_t i = 0; i < count; ++i) {
                nodes[i].target = WakeTarget::capture(fake_frame(i));
                list.push_back(nodes[i]);
            }
            std::vector<Resumable> expected;
            for (std::size_t i = 0; i < count; ++i) {
                if (withdraw_one && i == count / 2) {
                    list.remove(nodes[i]);
                    list.remove(nodes[i]);  // a second withdrawal changes nothing
                } else {
                    expected.push_back(fake_frame(i));
                }
            }
            EXPECT_EQ(list.size(), expected.size());
            const std::vector<WakeTarget> targets = list.take_all();
            std::vector<Resumable> taken;
            for (const WakeTarget& target : targets) taken.push_back(target.resumable());
            EXPECT_EQ(taken, expected) << count << " waiters, withdraw " << withdraw_one;
            EXPECT_TRUE(list.empty());
            for (const WaiterNode& node : nodes) EXPECT_FALSE(node.linked());
            // Reusable afterwards, by either way of emptying it.
            if (count > 0) {
                list.push_back(nodes[0]);
                EXPECT_EQ(list.take_all().size(), 1U);
                for (WaiterNode& node : nodes) list.push_back(node);
                const std::vector<WaiterNode*> unlinked = list.unlink_all();
                std::vector<WaiterNode*> all;
                for (WaiterNode& node : nodes) all.push_back(&node);
                EXPECT_EQ(unlinked, all);
                EXPECT_EQ(list.size(), 0U);
                list.push_back(nodes[0]);
                EXPECT_EQ(list.take_all().size(), 1U);
            }
        }
    }
    co_return;
}

TEST(WaiterList, TakeAllUnlinksEveryWaiterAndYieldsTheirTargetsFirstToLast) {
    Runtime rt = Builder::new_current_thread().build();
    rt.block_on(take_all_cases());
}

}  // namespace
}  // namespace inflight::runtime::detail
