/*
 * Turns peer endpoints into a name-sorted view of the fleet and replaces that view when the set of
 * names changes. Each endpoint becomes a name, the name a hash, and a MemberList holds the result
 * with this proxy always in it. Membership merges its fixed and resolved endpoints under one mutex
 * and publishes a pointer to a const list, so readers keep their snapshot across a rebuild.
 */
#include "fleet/members.hpp"

#include <algorithm>

namespace inflight::proxy::fleet {

std::string member_name(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    // An IPv4 address mapped into IPv6 names the same member as the plain IPv4 one.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                   .to_string() +
               ":" + std::to_string(endpoint.port());
    }
    const std::string text = address.to_string();
    return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(endpoint.port());
}

MemberList::MemberList(const boost::asio::ip::tcp::endpoint& self,
                       const std::vector<boost::asio::ip::tcp::endpoint>& others) {
    const std::string self_name = member_name(self);
    members_.push_back(Member{self_name, self, member_hash(self_name), true});
    for (const auto& endpoint : others) {
        std::string name = member_name(endpoint);
        if (name == self_name) continue;
        members_.push_back(Member{name, endpoint, member_hash(name), false});
    }
    // This proxy first among members of one name, so that the one kept is itself: a list that
    // names it among its peers never makes it a peer of its own.
    std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
        return a.name < b.name || (a.name == b.name && a.self && !b.self);
    });
    // std::unique drops only adjacent repeats, so it relies on the sort above.
    members_.erase(std::unique(members_.begin(), members_.end(),
                               [](const Member& a, const Member& b) { return a.name == b.name; }),
                   members_.end());
}

// The pointer refers into this list, so the caller must keep the list alive while using it.
const Member* MemberList::owner(std::uint64_t key_hash) const {
    // The index is in range: the constructor always adds this proxy, and the predicate accepts
    // every member.
    const Member& best = members_[owner_index(key_hash, [](std::size_t) { return true; })];
    return best.self ? nullptr : &best;
}

bool MemberList::same_members(const MemberList& other) const {
    // Sorted, unique names make this pairwise check a set comparison; differing lengths compare
    // unequal.
    return std::equal(members_.begin(), members_.end(), other.members_.begin(),
                      other.members_.end(),
                      [](const Member& a, const Member& b) { return a.name == b.name; });
}

Membership::Membership(boost::asio::ip::tcp::endpoint self,
                       std::vector<boost::asio::ip::tcp::endpoint> fixed)
    : self_(std::move(self)),
      fixed_(std::move(fixed)),
      current_(std::make_shared<const MemberList>(self_, fixed_)) {
}

std::shared_ptr<const MemberList> Membership::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool Membership::update(const std::vector<boost::asio::ip::tcp::endpoint>& resolved) {
    if (resolved.empty()) return false;
    std::lock_guard lock(mutex_);
    // Kept even if the view stays the same, since a later set_fixed merges it again.
    resolved_ = resolved;
    return rebuild();
}

bool Membership::set_fixed(std::vector<boost::asio::ip::tcp::endpoint> fixed) {
    std::lock_guard lock(mutex_);
    fixed_ = std::move(fixed);
    return rebuild();
}

bool Membership::rebuild() {
    std::vector<boost::asio::ip::tcp::endpoint> all = fixed_;
    all.insert(all.end(), resolved_.begin(), resolved_.end());
    auto next = std::make_shared<const MemberList>(self_, all);
    // With fixed {A} and resolved {A, B}, emptying the fixed part leaves the same names, so the
    // current list stays.
    if (next->same_members(*current_)) return false;
    current_ = std::move(next);
    return true;
}

}  // namespace inflight::proxy::fleet
