#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace inflight::proxy {

/// A block of addresses, `address/prefix` (IPv4 or IPv6); a bare address is a block of one.
struct AddressBlock {
    boost::asio::ip::address base;  // its host bits are zero
    unsigned prefix = 0;            // leading bits that must match: up to 32 or 128

    friend bool operator==(const AddressBlock&, const AddressBlock&) = default;
};

/// `192.0.2.0/24`, `2001:db8::/32`, `10.0.0.1` (a /32), `::1` (a /128), or nothing: a prefix
/// beyond the address's width, host bits set below it (`10.0.0.1/8`, most likely a typo for
/// something narrower), or anything that is not an address.
std::optional<AddressBlock> parse_address_block(std::string_view text);

/// The front ends (`--trusted-proxy`) whose forwarding fields the proxy keeps as they came:
/// who else sends `X-Forwarded-For` or `X-Forwarded-Proto` picks what the origin believes.
/// An IPv4 peer that reaches an IPv6 listener (`::ffff:192.0.2.1`) is its IPv4 address here.
class TrustedProxies {
public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<AddressBlock> blocks) : blocks_(std::move(blocks)) {}

    void add(const AddressBlock& block) { blocks_.push_back(block); }
    bool contains(const boost::asio::ip::address& peer) const noexcept;
    bool empty() const noexcept { return blocks_.empty(); }
    std::size_t size() const noexcept { return blocks_.size(); }

private:
    std::vector<AddressBlock> blocks_;
};

}  // namespace inflight::proxy
