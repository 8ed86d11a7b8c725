#pragma once

#include "fleet/rendezvous.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy::fleet {

/// One proxy of the fleet as every member names it: its peer address in canonical text
/// ("127.0.0.2:8080", "[::1]:8080"), which is what owner choice hashes.
struct Member {
    std::string name;
    boost::asio::ip::tcp::endpoint endpoint;
    std::uint64_t hash = 0;
    bool self = false;
};

/// The canonical text of an endpoint, the same on every proxy for the same address and port.
std::string member_name(const boost::asio::ip::tcp::endpoint& endpoint);

/// One view of the fleet: its members, this proxy among them, each once, in name order.
/// Immutable; a new view replaces it when the membership changes.
class MemberList {
public:
    /// `others` may name this proxy too, and may repeat a member: each is kept once.
    MemberList(const boost::asio::ip::tcp::endpoint& self,
               const std::vector<boost::asio::ip::tcp::endpoint>& others);

    const std::vector<Member>& members() const noexcept { return members_; }

    /// The member that owns `key_hash`; nullptr when that is this proxy. Health plays no part:
    /// a key whose owner is down is fetched locally by each proxy rather than moved to another
    /// owner, so that proxies that judge a peer differently still never forward in circles.
    const Member* owner(std::uint64_t key_hash) const;

    /// Whether both views hold the same members.
    bool same_members(const MemberList& other) const;

private:
    std::vector<Member> members_;
};

/// The fleet as this proxy sees it now: `--peer` members fixed at start, plus the addresses a DNS
/// name resolves to, re-resolved by `update` (which the caller runs periodically). Readers take a
/// snapshot and keep it for the request; a refresh never changes a snapshot in use. Safe from any
/// thread.
class Membership {
public:
    Membership(boost::asio::ip::tcp::endpoint self,
               std::vector<boost::asio::ip::tcp::endpoint> fixed);

    std::shared_ptr<const MemberList> current() const;

    /// Replaces the DNS part of the membership; returns whether the view changed. An empty
    /// answer (a failed look-up) keeps the last good one: a DNS hiccup must not split the fleet.
    bool update(const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

    const boost::asio::ip::tcp::endpoint& self() const noexcept { return self_; }

private:
    boost::asio::ip::tcp::endpoint self_;
    std::vector<boost::asio::ip::tcp::endpoint> fixed_;
    mutable std::mutex mutex_;
    std::shared_ptr<const MemberList> current_;  // guarded by mutex_
};

}  // namespace inflight::proxy::fleet
