#include "inflight/map/detail/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "inflight/map/detail/keyed_hash.hpp"

namespace inflight::detail {
namespace {

TEST(SipHash, MatchesThePublishedTestVectors) {
    // Key 00 01 .. 0f; message 00 01 .. (length - 1).
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
        {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
        {17, 0x699ae9f52cbe4794ULL}, {31, 0x32d892fad841c342ULL}, {32, 0x7127512f72f27cceULL},
        {63, 0x958a324ceb064572ULL},
    };
    for (const auto& v : vectors) {
        std::string message;
        for (std::size_t i = 0; i < v.length; ++i) message.push_back(static_cast<char>(i));
        EXPECT_EQ(siphash24(key, message), v.hash) << "length " << v.length;
    }
}

// The run-time path loads whole words; the constant-evaluated one assembles them byte by byte.
constexpr std::uint64_t at_compile_time(std::size_t length) {
    char bytes[64] = {};
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i);
    return siphash24(SipKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL},
                     std::string_view(bytes, length));
}

template <std::size_t... Lengths>
void expect_both_paths_agree(std::index_sequence<Lengths...>) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    constexpr std::uint64_t compiled[] = {at_compile_time(Lengths)...};
    for (std::size_t length : {Lengths...}) {
        std::string message;
        for (std::size_t i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
        EXPECT_EQ(siphash24(key, message), compiled[length]) << "length " << length;
    }
}

TEST(SipHash, RunTimeAndCompileTimeAgreeForEveryLengthUpTo63) {
    expect_both_paths_agree(std::make_index_sequence<64>());
    static_assert(at_compile_time(0) == 0x726fdb47dd0e0e31ULL);
}

TEST(KeyedStringHash, EveryMapDrawsItsOwnKey) {
    const KeyedStringHash a(KeyedStringHash::random_key());
    const KeyedStringHash b(KeyedStringHash::random_key());
    const std::string url = "https://example.com/shared-7";
    EXPECT_EQ(a(url), a(std::string_view(url)));
    EXPECT_NE(a(url), b(url));  // equal only with probability 2^-32
}

// A key must not be predictable: a generator seeded alike everywhere would give every thread
// (and every process) the same sequence of keys, and a fixed half would halve the key.
TEST(KeyedStringHash, KeysDifferBetweenThreadsAndInBothHalves) {
    std::vector<SipKey> keys;
    for (int i = 0; i < 2; ++i) {
        std::thread([&keys] {
            for (int k = 0; k < 4; ++k) keys.push_back(KeyedStringHash::random_key());
        }).join();
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_NE(keys[i].k0, keys[i].k1) << "key " << i;
        for (std::size_t j = 0; j < i; ++j) {
            // Any of these is equal only with probability 2^-64.
            EXPECT_NE(keys[i].k0, keys[j].k0) << "keys " << j << " and " << i;
            EXPECT_NE(keys[i].k1, keys[j].k1) << "keys " << j << " and " << i;
        }
    }
}

}  // namespace
}  // namespace inflight::detail
