#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "inflight/map/detail/key_table.hpp"
#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/detail/poisonable_mutex.hpp"
#include "inflight/map/map_key.hpp"
#include "inflight/map/map_stats.hpp"
#include "inflight/map/poisoned_error.hpp"

namespace inflight::detail {

// The table of every map: key (a URL by default) to `Value`, split by the key's hash (keyed per
// table unless the map was given a hash of its own) into shards, each a
// KeyTable under a lock of its own with its own poisoned mark and its own counts, so that calls
// on different URLs from several threads seldom wait for one another. A URL always falls in the
// same shard, so a look-up is one shard's work under one lock. The shards share one more mark: a
// shard that is poisoned sets it, and from then on every shard refuses its callers, so a map is
// poisoned whole, as with one lock.
template <class Value, class Key = std::string, class Hash = KeyedHash>
class ShardedTable {
public:
    using Entries = KeyTable<Value, Key>;
    using Node = typename Entries::Node;
    using View = typename Entries::View;
    using Hashed = typename Entries::Hashed;

    // Two threads calling for URLs of their own meet in fewer shards the more there are, and
    // every shard they share moves its lines between their cores on each call: 2 threads on 100
    // URLs each ran at 0.9x one thread's rate with 64 shards, 1.4x with 256, 1.7x with 1,024.
    // A table takes 128 bytes per shard.
    static constexpr std::size_t shard_count = std::size_t{1} << 10;

    // One shard's lock, table and the counts that its lock guards, reached only through
    // locked(): insert, erase and take_all keep the counts of entries.
    class alignas(64) Shard {
    public:
        // Written only under the shard's lock, read without it (see MapStats).
        struct Counts {
            std::atomic<std::uint64_t> calls{0};
            std::atomic<std::uint64_t> fetches_started{0};
            std::atomic<std::uint64_t> joins{0};
            std::atomic<std::uint64_t> forgotten{0};
            std::atomic<std::size_t> entries{0};
        };

        // Under the shard's lock: a plain increment, no locked instruction.
        template <class N>
        static void bump(std::atomic<N>& counter) noexcept {
            MapCounters::bump_locked(counter);
        }

        Node* find(const Hashed& key) const noexcept { return table_.find(key); }
        std::size_t size() const noexcept { return table_.size(); }
        template <class... Args>
        Node& insert(const Hashed& key, Args&&... args) {
            Node& node = table_.insert(key, std::forward<Args>(args)...);
            counts.entries.store(table_.size(), std::memory_order_relaxed);
            return node;
        }
        // Counts `node` in the table's peak of entries held at once, once.
        void hold(Node& node) noexcept {
            if (std::exchange(node.marked, true)) return;
            owner_->held_entries_.add();
        }
        void erase(Node& node) noexcept {
            const bool held = node.marked;
            table_.erase(node);
            counts.entries.store(table_.size(), std::memory_order_relaxed);
            if (held) owner_->held_entries_.remove();
        }
        // Moves every entry into `out`, which must be empty: this shard is left empty.
        void take_all(Entries& out) noexcept {
            out.swap(table_);
            out.for_each([&](Node& node) {
                if (node.marked) owner_->held_entries_.remove();
            });
            counts.entries.store(0, std::memory_order_relaxed);
        }

    private:
        friend class ShardedTable;

        // The first cache line: what every call on the shard touches.
        Entries table_;  // guarded by mutex_
        PoisonableMutex mutex_;

    public:
        alignas(64) Counts counts;

    private:
        ShardedTable* owner_ = nullptr;
    };

    ShardedTable() : shards_(new Shard[shard_count]) {
        for (std::size_t i = 0; i < shard_count; ++i) shards_[i].owner_ = this;
    }
    ShardedTable(const ShardedTable&) = delete;
    ShardedTable& operator=(const ShardedTable&) = delete;

    // Hashed outside any lock, once per look-up.
    Hashed hashed(const View& key) const noexcept { return {key, hash_(key)}; }

    // Runs `body(shard)` under the lock of the shard that holds `hash`'s URLs, and returns what
    // it returns. Throws PoisonedError, before `body`, once any shard is poisoned; an exception
    // leaving `body` poisons the shard, and with it the table.
    template <class Body>
    auto locked(std::uint32_t hash, Body&& body)
        -> decltype(std::forward<Body>(body)(std::declval<Shard&>())) {
        Shard& shard = shard_of(hash);
        return shard.mutex_.run([&]() -> decltype(auto) { return std::forward<Body>(body)(shard); },
                                poisoned_);
    }

    // Runs `body(shard)`, which must not throw, under the lock of shard number `index` (below
    // shard_count), poisoned or not.
    template <class Body>
    void locked_even_if_poisoned(std::size_t index, Body&& body) noexcept {
        Shard& shard = shards_[index];
        shard.mutex_.run_even_if_poisoned([&]() noexcept { body(shard); });
    }

    // The number of the shard that holds `key`'s entries.
    std::size_t shard_index(const View& key) const noexcept {
        return hash_(key) >> (32 - shard_bits);
    }

    // Whether any shard is poisoned, read without a lock.
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

    // The entries held, summed over the shards' counts without their locks (each a moment
    // apart, as one lock at a time would give). Throws PoisonedError.
    std::size_t size() const {
        if (poisoned()) throw PoisonedError();
        std::size_t total = 0;
        for (std::size_t i = 0; i < shard_count; ++i) {
            total += shards_[i].counts.entries.load(std::memory_order_relaxed);
        }
        return total;
    }

    // Whether shard number `index` holds no entry; read without its lock.
    bool looks_empty(std::size_t index) const noexcept {
        return shards_[index].counts.entries.load(std::memory_order_relaxed) == 0;
    }

    // The shards' counts added to `stats`, each read on its own.
    void add_counts(MapStats& stats) const noexcept {
        constexpr auto relaxed = std::memory_order_relaxed;
        for (std::size_t i = 0; i < shard_count; ++i) {
            const typename Shard::Counts& c = shards_[i].counts;
            stats.calls += c.calls.load(relaxed);
            stats.fetches_started += c.fetches_started.load(relaxed);
            stats.joins += c.joins.load(relaxed);
            stats.forgotten += c.forgotten.load(relaxed);
            stats.entries += c.entries.load(relaxed);
        }
        stats.peak_entries = held_entries_.peak.load(relaxed);
    }

private:
    static constexpr unsigned shard_bits = std::countr_zero(shard_count);

    // By the hash's high bits: the buckets within a shard use its low ones.
    Shard& shard_of(std::uint32_t hash) const noexcept {
        return shards_[hash >> (32 - shard_bits)];
    }

    // The entries held (Shard::hold) across the shards, and the most at once: one counter for
    // the whole table, so its owner holds only the entries worth it (a map's fetches that
    // suspend), since counting every entry would move this line between cores on every call.
    struct alignas(64) Gauge {
        std::atomic<std::size_t> now{0};
        std::atomic<std::size_t> peak{0};

        void add() noexcept {
            const std::size_t count = now.fetch_add(1, std::memory_order_relaxed) + 1;
            std::size_t seen = peak.load(std::memory_order_relaxed);
            while (count > seen &&
                   !peak.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
            }
        }
        void remove() noexcept { now.fetch_sub(1, std::memory_order_relaxed); }
    };

    const TableHash<View, Hash> hash_;  // the table's hash (a keyed one with this table's key)
    const std::unique_ptr<Shard[]> shards_;
    std::atomic<bool> poisoned_{false};  // set by the first shard poisoned
    Gauge held_entries_;
};

// For tests that must hold the lock that a given URL needs: which shard of a map's table holds
// a URL. The maps befriend it.
struct TableProbe {
    template <class Map, class View>
    static std::size_t shard_of(const Map& map, const View& url) noexcept {
        return map.table_.shard_index(url);
    }
};

}  // namespace inflight::detail
