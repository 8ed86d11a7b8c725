#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "inflight/map/detail/siphash.hpp"

namespace inflight::detail {

// A key as the map's table stores it: the text, and its hash computed once when the entry was
// made, so that inserting, erasing and rehashing never hash the text again.
struct HashedKey {
    std::string text;
    std::uint32_t hash = 0;
};

// A key to look up: borrowed text and its hash, computed by the caller before taking the lock.
struct HashedView {
    std::string_view text;
    std::uint32_t hash = 0;
};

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

}  // namespace inflight::detail
