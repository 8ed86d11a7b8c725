/*
 * Parses address blocks from text and tells whether a peer lies in one of the stored blocks. Both
 * jobs turn addresses into network-order bytes and compare leading bits. Parsing does so to refuse
 * a base with host bits set; lookup tries the blocks in turn until one fits.
 */
#include "http/trusted_proxies.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace inflight::proxy {

namespace {

namespace ip = boost::asio::ip;

// An address's bytes in network order, and how many of them count (4 or 16).
struct Bytes {
    std::array<std::uint8_t, 16> bytes{};
    unsigned size = 0;
};

Bytes bytes_of(const ip::address& address) {
    Bytes out;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
        out.size = 4;
    } else {
        const auto b = address.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
        out.size = 16;
    }
    return out;
}

// Whether the leading `prefix` bits of `a` and `b` (of one size) agree.
bool same_prefix(const Bytes& a, const Bytes& b, unsigned prefix) {
    // A prefix of 0 skips the loop, so a /0 block matches every address of its size. A /20
    // compares two whole bytes, then the third under the mask 0xf0.
    for (unsigned i = 0; i < a.size && prefix > 0; ++i) {
        const unsigned bits = prefix < 8 ? prefix : 8;
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
        prefix -= bits;
    }
    return true;
}

// A mapped peer left as IPv6 would have 16 bytes and could not match a 4-byte IPv4 block.
ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

std::optional<AddressBlock> parse_address_block(std::string_view text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars stops at the first character that is no digit, so the check of `end` is what
        // refuses `/24x`.
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
            prefix > width)
            return std::nullopt;
    }
    // Host bits below the prefix: the block meant is unclear, so it is refused.
    const Bytes base = bytes_of(address);
    Bytes zero;
    zero.size = base.size;
    Bytes host_bits = base;
    for (unsigned i = 0, left = prefix; i < base.size; ++i) {
        const unsigned bits = left < 8 ? left : 8;
        host_bits.bytes[i] = static_cast<std::uint8_t>(base.bytes[i] & (0xff >> bits));
        left -= bits;
    }
    if (!same_prefix(host_bits, zero, width)) return std::nullopt;
    return AddressBlock{address, prefix};
}

bool TrustedProxies::contains(const ip::address& peer) const noexcept {
    const Bytes address = bytes_of(unmapped(peer));
    for (const auto& block : blocks_) {
        const Bytes base = bytes_of(block.base);
        if (base.size == address.size && same_prefix(base, address, block.prefix)) return true;
    }
    return false;
}

}  // namespace inflight::proxy
