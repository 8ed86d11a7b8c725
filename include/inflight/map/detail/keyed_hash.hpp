#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

#include "inflight/map/detail/siphash.hpp"
#include "inflight/map/map_key.hpp"

namespace inflight::detail {

// A key as the map's table stores it: the text, and its hash computed once when the entry was
// made, so that inserting, erasing and rehashing never hash the text again.
struct HashedKey {
    std::string text;
    std::uint32_t hash = 0;
};

// A key to look up: its view (borrowed text, for a string) and its hash, computed by the caller
// before taking the lock.
template <class View>
struct HashedKeyView {
    View text;
    std::uint32_t hash = 0;
};
using HashedView = HashedKeyView<std::string_view>;

// Equality between stored and looked-up keys, hashes first.
struct HashedKeyEqual {
    using is_transparent = void;

    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
};

// A string hash keyed with SipHash. Transparent, so that a table keyed by std::string is searched
// by std::string_view and a lookup copies no key. Its values have 32 bits (the low half of the
// SipHash), plenty for a table's buckets, so that a parked call keeps its URL's hash and length
// in one word.
class KeyedStringHash {
public:
    using is_transparent = void;

    explicit KeyedStringHash(SipKey key) noexcept : key_(key) {}

    // A fresh key per call, so that every map hashes differently. Drawn from a per-thread
    // generator seeded once from the system's entropy source.
    static SipKey random_key() {
        thread_local std::mt19937_64 generator = [] {
            std::random_device entropy;
            std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
            return std::mt19937_64(seed);
        }();
        return SipKey{generator(), generator()};
    }

    std::uint32_t operator()(std::string_view text) const noexcept {
        return static_cast<std::uint32_t>(siphash24(key_, text));
    }
    std::uint32_t operator()(const std::string& text) const noexcept {
        return (*this)(std::string_view(text));
    }
    // Keys that carry their hash already.
    std::uint32_t operator()(const HashedKey& key) const noexcept { return key.hash; }
    std::uint32_t operator()(const HashedView& key) const noexcept { return key.hash; }

private:
    SipKey key_;
};

// A table's hash of its keys' views, in 32 bits: KeyedHash's SipHash with the table's key over
// the view's bytes, or a user's hash, mixed so that its high bits (a shard) and low bits (a
// bucket) both depend on all of it.
template <class View, class Hash>
class TableHash {
public:
    TableHash() = default;

    std::uint32_t operator()(const View& view) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(hash_(view));
        // The finaliser of MurmurHash3: an identity hash of small integers spreads too.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return static_cast<std::uint32_t>(h);
    }

private:
    [[no_unique_address]] Hash hash_;
};

template <class View>
class TableHash<View, KeyedHash> {
public:
    static_assert(KeyedHashable<View>,
                  "the keyed hash reads a key's bytes: give a key whose view is not a "
                  "std::string_view and has padding or pointers a hash of its own");

    TableHash() : hash_(KeyedStringHash::random_key()) {}

    std::uint32_t operator()(const View& view) const noexcept {
        if constexpr (std::is_same_v<View, std::string_view>) {
            return hash_(view);
        } else {
            return hash_(std::string_view(reinterpret_cast<const char*>(&view), sizeof(View)));
        }
    }

private:
    KeyedStringHash hash_;
};

}  // namespace inflight::detail
