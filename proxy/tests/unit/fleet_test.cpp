/*
 * Checks how proxies of one fleet agree on the owner of a request key, and how a failing peer is
 * avoided. Names and keys are hashed, and `choose_owner` picks an index from a list of member
 * hashes; `MemberList` makes that choice from one proxy's point of view. `Membership` hands out
 * the current list as a snapshot and replaces it when a lookup brings a change. `PeerHealth` is
 * given the time by its caller, so the tests step through intervals without sleeping.
 */
#include "fleet/members.hpp"
#include "fleet/peer_health.hpp"
#include "fleet/rendezvous.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace inflight::proxy::fleet {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint ep(const char* address, unsigned short port) {
    return tcp::endpoint(make_address(address), port);
}

// Keeps the order of the names, so an index from `choose_owner` picks out the same member in both
// lists.
std::vector<std::uint64_t> hashes_of(const std::vector<std::string>& names) {
    std::vector<std::uint64_t> out;
    for (const auto& n : names) out.push_back(member_hash(n));
    return out;
}

// An index means something only within its own list: 8001 is at 0 in `forward` and at 2 in
// `backward`. The hashes behind the two indexes are compared instead.
TEST(Rendezvous, keys_spread_over_members_and_the_list_order_does_not_matter) {
    const auto forward = hashes_of({"127.0.0.1:8001", "127.0.0.1:8002", "127.0.0.1:8003"});
    const auto backward = hashes_of({"127.0.0.1:8003", "127.0.0.1:8002", "127.0.0.1:8001"});
    std::map<std::uint64_t, int> owned;
    for (int i = 0; i < 3000; ++i) {
        const auto key = key_hash("GET /page/" + std::to_string(i));
        const auto a = choose_owner(forward, key);
        const auto b = choose_owner(backward, key);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(forward[*a], backward[*b]);
        ++owned[forward[*a]];
    }
    // A member that owned nothing would be absent from the map and escape the loop below, so the
    // size comes first. An even split of 3000 keys is 1000 each; 800 leaves room for chance.
    ASSERT_EQ(owned.size(), 3u);
    for (auto [member, count] : owned) EXPECT_GT(count, 800) << "one member owns too few keys";
}

// Removing b:1 shifts c:1 from index 2 to 1, so owners are again compared by hash.
TEST(Rendezvous, removing_a_member_moves_only_the_keys_it_owned) {
    const auto three = hashes_of({"a:1", "b:1", "c:1"});
    const auto two = hashes_of({"a:1", "c:1"});
    int moved = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto key = key_hash("k" + std::to_string(i));
        const std::uint64_t before = three[*choose_owner(three, key)];
        const std::uint64_t after = two[*choose_owner(two, key)];
        if (before != member_hash("b:1")) {
            EXPECT_EQ(before, after) << "a key of a member that stayed moved";
        } else {
            ++moved;
        }
    }
    // Without a moved key the loop would not have exercised the removal. An empty list has no
    // owner, hence the optional result.
    EXPECT_GT(moved, 0);
    EXPECT_FALSE(choose_owner({}, key_hash("x")));
}

TEST(MemberList, names_are_canonical_and_each_member_is_kept_once) {
    EXPECT_EQ(member_name(ep("127.0.0.2", 80)), "127.0.0.2:80");
    EXPECT_EQ(member_name(ep("::1", 80)), "[::1]:80");
    EXPECT_EQ(member_name(ep("::ffff:127.0.0.2", 80)), "127.0.0.2:80");

    MemberList list(ep("127.0.0.1", 1), {ep("127.0.0.3", 1), ep("127.0.0.1", 1), ep("127.0.0.3", 1),
                                         ep("127.0.0.2", 1)});
    std::vector<std::string> names;
    for (const auto& m : list.members()) names.push_back(m.name + (m.self ? "*" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"127.0.0.1:1*", "127.0.0.2:1", "127.0.0.3:1"}));
}

TEST(MemberList, every_proxy_of_a_fleet_picks_the_same_owner_and_serves_its_own_keys) {
    const std::vector<tcp::endpoint> fleet{ep("127.0.0.1", 1), ep("127.0.0.2", 1),
                                           ep("127.0.0.3", 1), ep("127.0.0.4", 1)};
    std::vector<MemberList> views;
    for (const auto& self : fleet) views.emplace_back(self, fleet);
    int served_locally = 0;
    for (int i = 0; i < 200; ++i) {
        const auto key = key_hash("/p" + std::to_string(i));
        std::string owner_by_first;
        for (std::size_t v = 0; v < views.size(); ++v) {
            // A null owner means this proxy serves the key itself, so its name is taken from
            // `fleet[v]`; `views` and `fleet` must stay in the same order. Over 4 views and 200
            // keys, one null per key gives 200.
            const Member* owner = views[v].owner(key);
            const std::string name = owner ? owner->name : member_name(fleet[v]);
            if (!owner) ++served_locally;
            if (v == 0) owner_by_first = name;
            EXPECT_EQ(name, owner_by_first) << "proxies disagree on the owner of key " << i;
        }
    }
    EXPECT_EQ(served_locally, 200) << "each key is served locally by exactly its owner";
    // A proxy alone owns everything.
    EXPECT_EQ(MemberList(fleet[0], {}).owner(key_hash("/x")), nullptr);
}

TEST(Membership, a_failed_lookup_keeps_the_last_view_and_a_change_replaces_it) {
    Membership membership(ep("127.0.0.1", 1), {ep("127.0.0.2", 1)});
    const auto first = membership.current();
    EXPECT_EQ(first->members().size(), 2u);
    EXPECT_FALSE(membership.update({}));
    EXPECT_EQ(membership.current(), first);
    EXPECT_FALSE(membership.update({ep("127.0.0.2", 1), ep("127.0.0.1", 1)}));
    EXPECT_TRUE(membership.update({ep("127.0.0.3", 1)}));
    EXPECT_EQ(membership.current()->members().size(), 3u);
    EXPECT_EQ(first->members().size(), 2u) << "a snapshot in use never changes";
}

TEST(PeerHealth, a_failure_keeps_requests_away_until_one_trial_succeeds) {
    PeerHealth health({100ms, 400ms});
    const auto t0 = PeerHealth::Clock::time_point{} + 1h;
    EXPECT_TRUE(health.admit(t0));
    health.failed(t0);
    EXPECT_FALSE(health.up());
    EXPECT_FALSE(health.admit(t0 + 99ms));
    EXPECT_TRUE(health.admit(t0 + 100ms)) << "the interval has passed: one trial";
    EXPECT_FALSE(health.admit(t0 + 101ms)) << "only one trial at a time";
    health.succeeded();
    EXPECT_TRUE(health.up());
    EXPECT_TRUE(health.admit(t0 + 102ms));
    EXPECT_EQ(health.times_down(), 1u);
}

TEST(PeerHealth, failed_trials_double_the_interval_up_to_its_bound) {
    PeerHealth health({100ms, 300ms});
    auto now = PeerHealth::Clock::time_point{} + 1h;
    health.failed(now);
    // Only a failed trial doubles the interval. If this failure counted too, the first wait would
    // be 200ms and the trial at 100ms would be refused.
    health.failed(now);  // a second request that was already out: no longer interval
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 300ms, 300ms};
    for (auto interval : expected) {
        EXPECT_FALSE(health.admit(now + interval - 1ms));
        now += interval;
        ASSERT_TRUE(health.admit(now));
        health.failed(now);
    }
    // Failed trials prolong one outage and do not count as new ones.
    EXPECT_EQ(health.times_down(), 1u);
}

}  // namespace
}  // namespace inflight::proxy::fleet
