// The table core every map shares: the chained table of one shard (keys kept in the entry, found
// by text and hash), and the shards with their locks, poisoned marks and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inflight/map/detail/key_table.hpp"
#include "inflight/map/detail/sharded_table.hpp"
#include "inflight/map/poisoned_error.hpp"

namespace inflight::detail {
namespace {

// A value that counts the live ones, so that every erase and the table's end are seen to free.
struct Counted {
    // Adds one to the caller's counter and the destructor takes one away, so the counter equals
    // the number of values alive.
    explicit Counted(int v, int* counter) : value(v), live(counter) { ++*live; }
    // With copying deleted there is no implicit move either, so the table has to build the value
    // in place from the arguments of `insert`.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --*live; }
    int value;
    int* live;
};

TEST(KeyTable, FindsEachKeyByTextAndHashThroughGrowthCollisionsAndErasesAnywhereInAChain) {
    int live = 0;
    {
        // The inner scope ends the table's life before the last check on `live`.
        KeyTable<Counted> table;
        // Keys of one hash collide in one chain; the empty key and a long one are keys too.
        struct Key {
            std::string text;
            std::uint32_t hash;
        };
        // "/a", "/b" and "/c" share hash 5. The hundred keys added below get 1, 12, 23 and so on
        // up to 1090, none of them equal to 0, 5 or 7, so those three are the only full collisions
        // among 105 keys.
        std::vector<Key> keys{{"", 0}, {std::string(300, 'x'), 7}, {"/a", 5}, {"/b", 5}, {"/c", 5}};
        for (int i = 0; i < 100; ++i) keys.push_back({"/n" + std::to_string(i), 11u * i + 1});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The value is the key's index, which tells a later lookup whether it found the right
            // node and not just some node.
            table.insert(HashedView{keys[i].text, keys[i].hash}, static_cast<int>(i), &live);
        }
        ASSERT_EQ(table.size(), keys.size());
        // Looks up only after every insert, so keys added early are checked after whatever growth
        // the later ones caused.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto* node = table.find(HashedView{keys[i].text, keys[i].hash});
            ASSERT_NE(node, nullptr) << keys[i].text;
            EXPECT_EQ(node->value.value, static_cast<int>(i));
            EXPECT_EQ(node->key(), keys[i].text);
        }
        EXPECT_EQ(table.find(HashedView{"/a", 6}), nullptr) << "the same text under another hash";
        EXPECT_EQ(table.find(HashedView{"/d", 5}), nullptr) << "another text under the same hash";
        // The middle of the colliding chain, then its ends.
        for (const char* text : {"/b", "/a", "/c"}) {
            // `erase` takes the node itself, so the key must still be found here: erasing "/b"
            // must leave "/a" and "/c" linked.
            table.erase(*table.find(HashedView{text, 5}));
            EXPECT_EQ(table.find(HashedView{text, 5}), nullptr);
        }
        EXPECT_EQ(table.size(), keys.size() - 3);
        EXPECT_EQ(live, static_cast<int>(keys.size() - 3));
        // The values are distinct indexes, so 102 of them in the set means that `for_each` reached
        // each remaining node.
        std::set<int> seen;
        table.for_each([&](auto& node) { seen.insert(node.value.value); });
        EXPECT_EQ(seen.size(), keys.size() - 3);
    }
    EXPECT_EQ(live, 0) << "the table's end destroys what it holds";
}

TEST(KeyTable, AValueWhoseConstructionThrowsLeavesTheTableAsItWas) {
    // Lets the argument of `insert` decide whether building the value fails.
    struct Throws {
        explicit Throws(bool fail) {
            if (fail) throw std::runtime_error("no");
        }
    };
    KeyTable<Throws> table;
    table.insert(HashedView{"/kept", 1}, false);
    EXPECT_THROW(table.insert(HashedView{"/refused", 2}, true), std::runtime_error);
    // The failed insert must neither count nor leave a node behind, and the earlier key must still
    // be found.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find(HashedView{"/refused", 2}), nullptr);
    EXPECT_NE(table.find(HashedView{"/kept", 1}), nullptr);
}

using Table = ShardedTable<int>;

// A URL of each of two different shards: the shard is the hash's high bits.
std::vector<HashedView> in_two_shards(const Table& table, std::vector<std::string>& storage) {
    storage.clear();
    // All strings are stored before the first is hashed: a later `push_back` could move the text
    // that a key refers to. The caller owns `storage`, so the text also outlives this function.
    for (int i = 0; i < 4096; ++i) storage.push_back("/u" + std::to_string(i));
    std::vector<HashedView> found{table.hashed(storage[0])};
    for (const std::string& url : storage) {
        const HashedView key = table.hashed(url);
        // Leaves just the bits that number a shard. With 16 shards, for example, `countr_zero`
        // gives 4 and the shift is 28, keeping the top four bits of a 32-bit hash. This needs a
        // power of two above one.
        constexpr int shift = 32 - std::countr_zero(Table::shard_count);
        if ((key.hash >> shift) != (found[0].hash >> shift)) {
            found.push_back(key);
            break;
        }
    }
    // Holds a single key if every URL fell into the first one's shard, so callers check the size
    // before using the second.
    return found;
}

TEST(ShardedTable, OneShardPoisonedRefusesEveryShardAndEveryLaterCall) {
    Table table;
    std::vector<std::string> storage;
    const std::vector<HashedView> keys = in_two_shards(table, storage);
    ASSERT_EQ(keys.size(), 2u);
    // Puts an entry in the shard that will not throw, to show later that poisoning keeps it.
    table.locked(keys[1].hash, [&](Table::Shard& shard) { shard.insert(keys[1], 1); });
    // The caller gets the callback's own exception; `PoisonedError` is what later calls get.
    EXPECT_THROW(table.locked(keys[0].hash,
                              [](Table::Shard&) -> int { throw std::runtime_error("factory"); }),
                 std::runtime_error);
    EXPECT_TRUE(table.poisoned());
    // Covers both the shard whose callback threw and the one that had no failure.
    for (const HashedView& key : keys) {
        bool ran = false;
        EXPECT_THROW(table.locked(key.hash, [&](Table::Shard&) { ran = true; }), PoisonedError);
        EXPECT_FALSE(ran) << "a poisoned table runs nothing";
    }
    EXPECT_THROW((void)table.size(), PoisonedError);
    std::size_t held = 0;
    // Goes through shards by index and not by hash, and this access still works after poisoning.
    for (std::size_t i = 0; i < Table::shard_count; ++i) {
        table.locked_even_if_poisoned(i, [&](Table::Shard& shard) { held += shard.size(); });
    }
    EXPECT_EQ(held, 1u) << "the entries stay where they were";
}

TEST(ShardedTable, CountsAndThePeakOfHeldEntriesAddUpAcrossShards) {
    Table table;
    std::vector<std::string> urls;
    for (int i = 0; i < 200; ++i) urls.push_back("/p" + std::to_string(i));
    for (const std::string& url : urls) {
        const HashedView key = table.hashed(url);
        table.locked(key.hash, [&](Table::Shard& shard) {
            Table::Shard::bump(shard.counts.calls);
            auto& node = shard.insert(key, 0);
            // Lengths are 3 for "/p0" to "/p9", 4 for the two-digit URLs and 5 from "/p100" on, so
            // only the two-digit ones are held twice. Counting those again would give a peak of
            // 290 instead of 200.
            if (url.size() % 2 == 0) shard.hold(node);  // "/p10".."/p99": 90 held
            shard.hold(node);                           // twice counts once
        });
    }
    EXPECT_EQ(table.size(), 200u);
    for (const std::string& url : urls) {
        const HashedView key = table.hashed(url);
        // The found node is used unchecked because the first loop inserted every URL.
        table.locked(key.hash, [&](Table::Shard& shard) { shard.erase(*shard.find(key)); });
    }
    MapStats stats;
    table.add_counts(stats);
    EXPECT_EQ(stats.calls, 200u);
    // Erasing brings the current count down to zero, but the peak keeps its highest value.
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.peak_entries, 200u) << "every node was held once, all at once";
    EXPECT_EQ(table.size(), 0u);
}

TEST(ShardedTable, ThreadsOnDistinctKeysEachSeeTheirOwnAndTheTotalsAddUp) {
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    Table table;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads are still
        // running.
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Thread 2 at step 67 uses "/t2/17". The thread number keeps keys apart between
                // threads, and each thread reuses its 50 keys 40 times, so an entry that was not
                // erased shows up on the next round.
                const std::string url = "/t" + std::to_string(t) + "/" + std::to_string(i % 50);
                const HashedView key = table.hashed(url);
                table.locked(key.hash, [&](Table::Shard& shard) {
                    Table::Shard::bump(shard.counts.calls);
                    // `wrong` is atomic because threads working in different shards do not share a
                    // lock.
                    if (shard.find(key)) ++wrong;  // another thread's key, or one left behind
                    shard.hold(shard.insert(key, t));
                });
                // A second, separate lock: other threads may change the same shard in between, and
                // this thread's node must still be there with its value.
                table.locked(key.hash, [&](Table::Shard& shard) {
                    auto* node = shard.find(key);
                    if (!node || node->value != t) {
                        ++wrong;
                        return;
                    }
                    shard.erase(*node);
                });
            }
        });
    }
    // Every thread must be done before the totals are read, or the counts could still be moving.
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    MapStats stats;
    table.add_counts(stats);
    EXPECT_EQ(stats.calls, std::uint64_t{threads * per_thread});
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_GE(stats.peak_entries, 1u);
    // A thread erases its key before inserting the next, so it holds at most one, and four threads
    // hold at most four.
    EXPECT_LE(stats.peak_entries, std::size_t{threads});
}

}  // namespace
}  // namespace inflight::detail
