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

    /// The member that owns `key_hash` while every member is live; nullptr when that is this
    /// proxy.
    const Member* owner(std::uint64_t key_hash) const;

    /// The index of the member that owns `key_hash` now: the highest-ranked one that is this
    /// proxy or for which `live(index)` holds. So while a member is down, each of its keys
    /// belongs to the next-ranked live member, and every proxy that judges the members alike
    /// picks the same one. The ranks are the same on every proxy whatever its view, and a proxy
    /// always counts itself live, so a request only ever goes to a member ranked above the proxy
    /// that sends it: no forward comes back, whoever is judged down.
    template <class Live>
    std::size_t owner_index(std::uint64_t key_hash, Live&& live) const;

    /// Whether both views hold the same members.
    bool same_members(const MemberList& other) const;

private:
    std::vector<Member> members_;
};

template <class Live>
std::size_t MemberList::owner_index(std::uint64_t key_hash, Live&& live) const {
    // No allocation per request: a fleet is a handful of members, scored in one pass.
    std::size_t best = members_.size();
    std::uint64_t best_weight = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        const std::uint64_t w = weight(m.hash, key_hash);
        if (best != members_.size() && !outranks(w, m.hash, best_weight, members_[best].hash))
            continue;
        if (!m.self && !live(i)) continue;
        best = i;
        best_weight = w;
    }
    return best;
}

/// The fleet as this proxy sees it now: the `--peer` members (replaced by `set_fixed` on a
/// reload), plus the addresses a DNS name resolves to, re-resolved by `update` (which the caller
/// runs periodically). Readers take a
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

    /// Replaces the fixed part of the membership; returns whether the view changed.
    bool set_fixed(std::vector<boost::asio::ip::tcp::endpoint> fixed);

    const boost::asio::ip::tcp::endpoint& self() const noexcept { return self_; }

private:
    // The view of `fixed_` and `resolved_`, made current unless it has the same members. Under
    // mutex_.
    bool rebuild();

    boost::asio::ip::tcp::endpoint self_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<boost::asio::ip::tcp::endpoint> fixed_;
    std::vector<boost::asio::ip::tcp::endpoint> resolved_;  // the last good DNS answer
    std::shared_ptr<const MemberList> current_;
};

}  // namespace inflight::proxy::fleet
