#include "inflight/runtime/barrier.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/spawn.hpp"

namespace inflight::runtime {
namespace {

Task<bool> arrive(std::shared_ptr<Barrier> barrier, std::vector<int>& passed, int id) {
    const BarrierWaitResult result = co_await barrier->wait();
    passed.push_back(id);
    co_return result.is_leader;
}

Task<std::vector<bool>> gather(std::size_t parties, std::vector<int>& passed) {
    auto barrier = std::make_shared<Barrier>(parties);
    std::vector<JoinHandle<bool>> handles;
    for (std::size_t i = 0; i < parties; ++i) {
        handles.push_back(spawn(arrive(barrier, passed, static_cast<int>(i))));
    }
    std::vector<bool> leaders;
    for (auto& h : handles) leaders.push_back(co_await std::move(h));
    co_return leaders;
}

TEST(Barrier, TheLastArrivalPassesAtOnceAndReleasesTheOthers) {
    auto rt = Builder::new_current_thread().build();
    std::vector<int> passed;
    const std::vector<bool> leaders = rt.block_on(gather(4, passed));
    // Party 3 arrives last: it passes first, in its own step; the others follow in arrival order.
    EXPECT_EQ(passed, (std::vector<int>{3, 0, 1, 2}));
    EXPECT_EQ(leaders, (std::vector<bool>{false, false, false, true}));
}

TEST(Barrier, ASinglePartyNeverWaitsAndZeroPartiesIsRefused) {
    auto rt = Builder::new_current_thread().build();
    std::vector<int> passed;
    EXPECT_EQ(rt.block_on(gather(1, passed)), (std::vector<bool>{true}));
    EXPECT_THROW(Barrier(0), std::invalid_argument);
}

Task<void> two_rounds(std::vector<int>& passed) {
    auto barrier = std::make_shared<Barrier>(2);
    for (int round = 0; round < 2; ++round) {
        auto a = spawn(arrive(barrier, passed, round * 10));
        auto b = spawn(arrive(barrier, passed, round * 10 + 1));
        co_await std::move(a);
        co_await std::move(b);
    }
}

TEST(Barrier, IsReusableRoundAfterRound) {
    auto rt = Builder::new_current_thread().build();
    std::vector<int> passed;
    rt.block_on(two_rounds(passed));
    EXPECT_EQ(passed, (std::vector<int>{1, 0, 11, 10}));
}

}  // namespace
}  // namespace inflight::runtime
