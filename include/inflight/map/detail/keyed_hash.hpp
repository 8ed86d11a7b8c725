#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "inflight/map/detail/siphash.hpp"

namespace inflight::detail {

// A string hash keyed with SipHash. Transparent, so that a table keyed by std::string is searched
// by std::string_view and a lookup copies no key.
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

    std::size_t operator()(std::string_view text) const noexcept {
        return static_cast<std::size_t>(siphash24(key_, text));
    }
    std::size_t operator()(const std::string& text) const noexcept {
        return (*this)(std::string_view(text));
    }

private:
    SipKey key_;
};

}  // namespace inflight::detail
