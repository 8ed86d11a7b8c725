#include "inflight/runtime/barrier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "inflight/runtime/builder.hpp"
#include "inflight/runtime/sleep.hpp"
#include "inflight/runtime/spawn.hpp"
#include "support/alive.hpp"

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

using namespace std::chrono_literals;
using test_support::Alive;

Task<void> park(std::shared_ptr<Barrier> barrier, std::shared_ptr<int> alive) {
    Alive guard(std::move(alive));
    co_await barrier->wait();
}

// Spawns a party and returns once it is parked: the spawned party runs in the pass after this
// one, and the timer is looked at only after that pass.
Task<void> leave_a_party_parked(std::shared_ptr<Barrier> barrier, std::shared_ptr<int> alive) {
    auto party = spawn(park(std::move(barrier), std::move(alive)));
    co_await sleep(1ns);
}

Task<bool> release(std::shared_ptr<Barrier> barrier) {
    co_return (co_await barrier->wait()).is_leader;
}

// Lets two threads go at once, round after round.
class StartLine {
public:
    void arrive_and_wait(int round) {
        arrived_.fetch_add(1);
        while (arrived_.load() < 2 * round) std::this_thread::yield();
    }

private:
    std::atomic<int> arrived_{0};
};

// The parked party's frame dies with its runtime on one thread while the last party releases
// the barrier on another: the release must not touch the dying frame, nor the frame its node.
// The sanitizers see a fault here within a few hundred rounds.
TEST(Barrier, APartyDestroyedWithItsRuntimeWhileAnotherThreadReleasesTheBarrierIsSafe) {
    constexpr int rounds = 500;
    std::vector<std::shared_ptr<Barrier>> barriers;
    for (int i = 0; i < rounds; ++i) barriers.push_back(std::make_shared<Barrier>(2));
    StartLine start;
    int leaders = 0;
    std::thread releaser([&] {
        for (int round = 1; round <= rounds; ++round) {
            auto rt = Builder::new_current_thread().build();
            start.arrive_and_wait(round);
            if (rt.block_on(release(barriers[static_cast<std::size_t>(round - 1)]))) ++leaders;
        }
    });
    auto alive = std::make_shared<int>(0);
    for (int round = 1; round <= rounds; ++round) {
        std::optional<Runtime> rt(Builder::new_current_thread().enable_time().build());
        rt->block_on(leave_a_party_parked(barriers[static_cast<std::size_t>(round - 1)], alive));
        ASSERT_EQ(*alive, 1) << "the party is parked on the barrier";
        start.arrive_and_wait(round);
        rt.reset();  // destroys the parked party
        EXPECT_EQ(*alive, 0);
    }
    releaser.join();
    EXPECT_EQ(leaders, rounds) << "every last arrival passes at once, as the leader";
}

}  // namespace
}  // namespace inflight::runtime
