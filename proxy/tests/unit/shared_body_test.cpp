// The shared body and the memory budget of all bodies: what is kept, who is cut to make room,
// and when the origin's reads wait for the clients.
#include "answer/shared_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace inflight::proxy {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kBlock = SharedBody::kBlockSize;

// Commits `n` bytes to `body` block by block; false where the budget had no room.
bool fill(SharedBody& body, std::size_t n) {
    const std::string bytes(n, 'x');
    return body.append(bytes);
}

// Moves `reader` on by `n` bytes, as a client's write would.
void read(SharedBody::Reader& reader, std::size_t n) {
    while (n > 0) {
        auto next = reader.next(n);
        ASSERT_FALSE(next.cut);
        const std::size_t got = asio::buffer_size(next.buffers);
        ASSERT_GT(got, 0u);
        reader.advance(got);
        n -= got;
    }
}

bool is_cut(SharedBody::Reader& reader) {
    return reader.next(1).cut;
}

struct Fixture : ::testing::Test {
    asio::io_context ioc;
    std::shared_ptr<SharedBody> body(std::size_t retain, std::shared_ptr<BodyBudget> budget) {
        producers.push_back(SharedBody::make(retain, ioc.get_executor(), std::move(budget)));
        handles.push_back(producers.back()->share());
        return handles.back();
    }
    std::shared_ptr<SharedBody::Reader> reader(const std::shared_ptr<SharedBody>& of) {
        return SharedBody::reader(of, ioc.get_executor());
    }
    std::vector<std::shared_ptr<SharedBody>> producers;
    std::vector<std::shared_ptr<SharedBody>> handles;
};

using SharedBodyTest = Fixture;

TEST_F(SharedBodyTest, AtTheBudgetTheReaderFurthestBehindIsCutNeverOneThatKeepsPace) {
    auto budget = std::make_shared<BodyBudget>(11 * kBlock);
    const std::size_t retain = 64 * kBlock;  // the window never cuts here: only the budget
    // Body a: one reader at the front, one that never read. Body b: its front, and one that
    // falls behind it.
    auto a = body(retain, budget);
    auto a_front = reader(a), a_behind = reader(a);
    auto b = body(retain, budget);
    auto b_front = reader(b), b_behind = reader(b);
    ASSERT_TRUE(fill(*a, 6 * kBlock));
    read(*a_front, 6 * kBlock);
    ASSERT_TRUE(fill(*b, 4 * kBlock));
    read(*b_front, 4 * kBlock);
    read(*b_behind, 3 * kBlock);
    // b's first three blocks went: near the budget, nothing is kept that every reader wrote.
    EXPECT_EQ(budget->held(), 7 * kBlock);
    EXPECT_FALSE(b->whole());
    EXPECT_TRUE(a->whole());

    // Four blocks fit; the fifth needs a cut: a's reader that never read, 6 blocks behind
    // (b's slow one is 5 behind).
    ASSERT_TRUE(fill(*b, 4 * kBlock));
    read(*b_front, 4 * kBlock);
    EXPECT_EQ(budget->cuts(), 0u);
    ASSERT_TRUE(fill(*b, kBlock));
    EXPECT_EQ(budget->cuts(), 1u);
    EXPECT_TRUE(is_cut(*a_behind));
    EXPECT_FALSE(is_cut(*a_front));
    EXPECT_FALSE(is_cut(*b_behind)) << "b's slow reader was nearer the newest byte than a's";
    EXPECT_LE(budget->held(), budget->capacity());

    // The next furthest behind: b's slow reader.
    ASSERT_TRUE(fill(*b, 5 * kBlock));
    EXPECT_TRUE(is_cut(*b_behind));
    EXPECT_FALSE(is_cut(*b_front));
    EXPECT_FALSE(is_cut(*a_front));
    EXPECT_EQ(budget->cuts(), 2u);
    EXPECT_LE(budget->held(), budget->capacity());
}

TEST_F(SharedBodyTest, ReadersThatKeepPaceAreNeverCutAndTheProducerIsRefusedInstead) {
    auto budget = std::make_shared<BodyBudget>(4 * kBlock);
    auto a = body(64 * kBlock, budget);
    auto stalled = reader(a);  // alone, so it is the pace: the client time-out is its bound
    auto b = body(64 * kBlock, budget);
    auto front = reader(b), beside = reader(b);
    ASSERT_TRUE(fill(*a, 2 * kBlock));
    ASSERT_TRUE(fill(*b, 2 * kBlock));
    read(*front, 2 * kBlock);  // `beside` is two blocks behind it: within the lead, it keeps pace
    EXPECT_FALSE(fill(*a, kBlock)) << "no room, and nobody to cut";
    EXPECT_EQ(budget->cuts(), 0u);
    EXPECT_FALSE(is_cut(*stalled));
    EXPECT_FALSE(is_cut(*beside));
    EXPECT_LE(budget->held(), budget->capacity());
}

TEST_F(SharedBodyTest, ASmallBodyIsHeldAtItsSizeAndEveryBlockIsGivenBack) {
    auto budget = std::make_shared<BodyBudget>(64 * kBlock);
    {
        auto small = body(64 * kBlock, budget);
        auto room = small->prepare(300);
        ASSERT_EQ(room.size(), 300u);
        small->commit(300);
        small->finish(true);
        EXPECT_EQ(budget->held(), 300u);
        auto block = small->single_block();
        ASSERT_TRUE(block);
        EXPECT_EQ(block->size, 300u);
        handles.clear();
        producers.clear();
        EXPECT_EQ(budget->held(), 300u) << "the block lives while a response holds it";
    }
    EXPECT_EQ(budget->held(), 0u);
}

TEST_F(SharedBodyTest, WhenTheLastHandleGoesTheBodyIsAbandonedAndNoLongerWhole) {
    auto producer = SharedBody::make(64 * kBlock, ioc.get_executor());
    auto handle = producer->share();
    ASSERT_TRUE(fill(*producer, kBlock));
    EXPECT_TRUE(producer->whole());
    auto copy = handle;
    auto one = SharedBody::reader(copy, ioc.get_executor());
    handle.reset();
    copy.reset();
    EXPECT_FALSE(producer->abandoned()) << "a reader still holds it";
    one.reset();
    EXPECT_TRUE(producer->abandoned());
    EXPECT_FALSE(producer->whole());
}

TEST_F(SharedBodyTest, BeyondTheWindowTheOriginWaitsOnceTheFastestReaderIsHalfAWindowBehind) {
    const std::size_t retain = 16 * kBlock;
    auto b = body(retain, nullptr);
    auto fastest = reader(b), slow = reader(b);
    ASSERT_TRUE(fill(*b, retain));
    read(*fastest, retain);
    ASSERT_TRUE(fill(*b, retain / 2 + kBlock));  // the fastest is a block over half a window behind
    EXPECT_TRUE(is_cut(*slow)) << "a window behind the newest byte";
    std::optional<SharedBody::Room> room;
    asio::co_spawn(ioc, b->room(std::chrono::seconds(60), kBlock),
                   [&](std::exception_ptr, SharedBody::Room got) { room = got; });
    ioc.poll();
    EXPECT_FALSE(room) << "the origin must wait for the fastest reader";
    EXPECT_FALSE(is_cut(*fastest));
    // Within half a window again: the producer reads on.
    read(*fastest, 2 * kBlock);
    ioc.poll();
    EXPECT_EQ(room, SharedBody::Room::ready);
}

}  // namespace
}  // namespace inflight::proxy
