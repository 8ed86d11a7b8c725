/*
 * Checks address block parsing and trusted-peer lookup with tables of cases. Texts go through
 * parse_address_block, whose empty result means refusal; parsed blocks then build a
 * TrustedProxies, which is asked about single peer addresses.
 */
#include "http/trusted_proxies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace inflight::proxy {
namespace {

namespace ip = boost::asio::ip;

TEST(TrustedProxies, AddressBlocksAreReadStrictly) {
    struct Case {
        const char* text;
        bool valid;
        unsigned prefix;
    };
    const Case cases[] = {
        {"192.0.2.0/24", true, 24},  {"10.0.0.1", true, 32},       {"0.0.0.0/0", true, 0},
        {"2001:db8::/32", true, 32}, {"::1", true, 128},           {"10.0.0.1/32", true, 32},
        {"10.0.0.1/8", false, 0},    {"10.0.0.0/33", false, 0},    {"2001:db8::/129", false, 0},
        {"10.0.0.0/", false, 0},     {"10.0.0.0/x", false, 0},     {"10.0.0.0/-1", false, 0},
        {"10.0.0.0/8/8", false, 0},  {"host.example", false, 0},   {"", false, 0},
        {"[::1]", false, 0},         {"2001:db8::1/64", false, 0},
    };
    for (const auto& c : cases) {
        const auto block = parse_address_block(c.text);
        EXPECT_EQ(block.has_value(), c.valid) << c.text;
        if (block && c.valid) {
            EXPECT_EQ(block->prefix, c.prefix) << c.text;
        }
    }
}

TEST(TrustedProxies, APeerIsTrustedWhenABlockHoldsIt) {
    std::vector<AddressBlock> blocks;
    // Each text here must parse, since the result is dereferenced without a check.
    for (const char* text : {"192.0.2.0/24", "10.1.2.3", "2001:db8:a::/48", "172.16.0.0/12"})
        blocks.push_back(*parse_address_block(text));
    const TrustedProxies trusted(std::move(blocks));
    struct Case {
        const char* peer;
        bool trusted;
    };
    const Case cases[] = {
        {"192.0.2.0", true},        {"192.0.2.255", true},        {"192.0.3.0", false},
        {"10.1.2.3", true},         {"10.1.2.4", false},          {"172.31.255.255", true},
        {"172.32.0.0", false},      {"2001:db8:a:ffff::1", true}, {"2001:db8:b::1", false},
        {"::ffff:192.0.2.9", true}, {"::ffff:10.1.2.4", false},   {"::1", false},
        {"127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trusted.contains(ip::make_address(c.peer)), c.trusted) << c.peer;
    // With no blocks nothing is trusted, loopback included.
    EXPECT_FALSE(TrustedProxies().contains(ip::make_address("127.0.0.1")));
}

}  // namespace
}  // namespace inflight::proxy
