#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace inflight::detail {

// A 128-bit SipHash key, as two little-endian 64-bit words.
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// The four words of SipHash's state. The round is a member rather than a capturing lambda:
// GCC kept such a lambda out of line, with the state in memory, at several times the cost.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    constexpr void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // Two compression rounds over one message word.
    constexpr void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// The little-endian word at `data[i]`. At run time one load: GCC does not merge the byte loop.
constexpr std::uint64_t sip_word(std::string_view data, std::size_t i) noexcept {
    std::uint64_t m = 0;
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        std::memcpy(&m, data.data() + i, sizeof m);
        return m;
    }
    for (std::size_t j = 0; j < 8; ++j) {
        m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
    }
    return m;
}

// SipHash-2-4 of `data` under `key`: a keyed hash whose outputs cannot be predicted without the
// key, so that whoever picks the URLs cannot pick hash-table collisions.
constexpr std::uint64_t siphash24(const SipKey& key, std::string_view data) noexcept {
    SipState state{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
                   0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
    const std::size_t size = data.size();
    const std::size_t whole = size & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) state.absorb(sip_word(data, i));
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t j = 0; whole + j < size; ++j) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[whole + j])) << (8 * j);
    }
    state.absorb(last);
    state.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace inflight::detail
