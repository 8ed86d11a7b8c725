#include "inflight/map/detail/siphash.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace inflight::detail {
namespace {

// The published key 00 01 .. 0f, and messages 00 01 .. (n - 1).
constexpr SipKey reference_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::string reference_message(std::size_t length) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char>(i);
    return message;
}

TEST(SipHash, MatchesThePublishedVectors) {
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siphash24(reference_key, reference_message(c.length)), c.hash)
            << "length " << c.length;
    }
}

// The run-time path loads whole words; the constant-evaluated one assembles them byte by byte.
constexpr std::uint64_t at_compile_time(std::size_t length) {
    char bytes[64] = {};
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i);
    return siphash24(reference_key, std::string_view(bytes, length));
}

template <std::size_t... Lengths>
void expect_both_paths_agree(std::index_sequence<Lengths...>) {
    constexpr std::uint64_t compiled[] = {at_compile_time(Lengths)...};
    for (std::size_t length : {Lengths...}) {
        EXPECT_EQ(siphash24(reference_key, reference_message(length)), compiled[length])
            << "length " << length;
    }
}

TEST(SipHash, RunTimeAndCompileTimeAgreeForEveryLengthUpTo63) {
    expect_both_paths_agree(std::make_index_sequence<64>());
    static_assert(at_compile_time(0) == 0x726fdb47dd0e0e31ULL);
}

}  // namespace
}  // namespace inflight::detail
