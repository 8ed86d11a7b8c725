#pragma once

// Keys that are not strings, one case each for the maps' key tests: an integer, a struct
// without padding (both under the keyed hash, over their bytes), a struct with a string under a
// user's hash that sends every key to one value (so that only equality keeps keys apart), and a
// key with a view of its own that counts how it is made (a call that joins must copy none).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "inflight/map/map_key.hpp"

namespace inflight::test_support {

struct IntKeys {
    using Key = int;
    using Hash = KeyedHash;
    static int a() { return 7; }
    static int b() { return -7; }
};

struct Tile {
    std::int32_t x;
    std::int32_t y;
    bool operator==(const Tile&) const = default;
};

struct TileKeys {
    using Key = Tile;
    using Hash = KeyedHash;
    static Tile a() { return {1, 2}; }
    static Tile b() { return {2, 1}; }
};

struct Origin {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

// Every key collides: the map must still tell them apart.
struct OneValueHash {
    std::size_t operator()(const Origin&) const noexcept { return 42; }
};

struct OriginKeys {
    using Key = Origin;
    using Hash = OneValueHash;
    static Origin a() { return {"a.invalid", 80}; }
    static Origin b() { return {"a.invalid", 443}; }
};

struct CountedView {
    std::uint64_t id;
    bool operator==(const CountedView&) const = default;
};

// Counts the keys built from a view and the copies; shared by every thread of a test.
struct CountedKey {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> copies{0};
    static void reset() {
        made = 0;
        copies = 0;
    }

    explicit CountedKey(CountedView view) : id(view.id) { ++made; }
    CountedKey(const CountedKey& other) : id(other.id) { ++copies; }
    CountedKey(CountedKey&& other) noexcept = default;
    CountedKey& operator=(const CountedKey&) = delete;

    std::uint64_t id;
};

struct CountedKeys {
    using Key = CountedKey;
    using Hash = KeyedHash;
    static CountedView a() { return {1}; }
    static CountedView b() { return {2}; }
};

// Every case above, as a list of `List` (a test's `testing::Types`).
template <template <class...> class List>
using AllKeyCases = List<IntKeys, TileKeys, OriginKeys, CountedKeys>;

}  // namespace inflight::test_support

template <>
struct inflight::KeyView<inflight::test_support::CountedKey> {
    using type = test_support::CountedView;
    static test_support::CountedView of(const test_support::CountedKey& key) noexcept {
        return {key.id};
    }
};
