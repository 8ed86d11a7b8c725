/*
 * Tests how a fleet of proxies agrees, without talking to each other, on which member serves a
 * key, and how a forwarded request is marked. Names are hashed, a key's weight with each hash
 * ranks the members, and MemberList turns that ranking into an owner as seen from one proxy.
 * Membership swaps whole MemberList snapshots as fixed or DNS members change, and PeerHealth
 * decides when a failed peer may be tried again. HopMark makes and checks the sender's mark, keyed
 * by a secret that read_secret_file loads. Times are passed in as arguments, so no test sleeps.
 */
#include "fleet/hop_mark.hpp"
#include "fleet/members.hpp"
#include "fleet/peer_health.hpp"
#include "fleet/rendezvous.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace inflight::proxy::fleet {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// make_address throws on malformed text, so a mistyped address fails the test instead of becoming
// some default endpoint.
tcp::endpoint ep(const char* address, unsigned short port) {
    return tcp::endpoint(make_address(address), port);
}

// Keeps the order of the names, so an index returned by choose_owner can be used on the result.
std::vector<std::uint64_t> hashes_of(const std::vector<std::string>& names) {
    std::vector<std::uint64_t> out;
    for (const auto& n : names) out.push_back(member_hash(n));
    return out;
}

// The owner must depend on the set of members, not on their positions: each proxy may get its list
// in another order. The names differ in one digit only, which also shows that similar names still
// share the keys fairly.
TEST(Rendezvous, keys_spread_over_members_and_the_list_order_does_not_matter) {
    const auto forward = hashes_of({"127.0.0.1:8001", "127.0.0.1:8002", "127.0.0.1:8003"});
    const auto backward = hashes_of({"127.0.0.1:8003", "127.0.0.1:8002", "127.0.0.1:8001"});
    std::map<std::uint64_t, int> owned;
    for (int i = 0; i < 3000; ++i) {
        const auto key = key_hash("GET /page/" + std::to_string(i));
        const auto a = choose_owner(forward, key);
        const auto b = choose_owner(backward, key);
        ASSERT_TRUE(a && b);
        // Compares hashes, not indexes: the member at index 0 of one list is at index 2 of the
        // other.
        EXPECT_EQ(forward[*a], backward[*b]);
        ++owned[forward[*a]];
    }
    // A member that owns nothing has no entry in the map, so the loop below would not notice it;
    // the size check does. An even share is 1000 of the 3000 keys, and 800 leaves room for chance.
    ASSERT_EQ(owned.size(), 3u);
    for (auto [member, count] : owned) EXPECT_GT(count, 800) << "one member owns too few keys";
}

// Taking a member out leaves the weights of the others as they were, so a key whose highest weight
// belongs to "a:1" or "c:1" keeps its owner. This is what spares the rest of the fleet a reshuffle
// when one proxy leaves.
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
    // Without this the test would also pass if "b:1" had owned no key at all. An empty list has no
    // owner to give, and callers must check for that before using the index.
    EXPECT_GT(moved, 0);
    EXPECT_FALSE(choose_owner({}, key_hash("x")));
}

// The name is what gets hashed, so two spellings of one address must give one name, or proxies
// would rank the same member differently. An IPv4-mapped address therefore takes its plain IPv4
// form.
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

// owner() returns null when the proxy asked is itself the owner, so the test puts that proxy's own
// name in its place before comparing views. With 4 views and 200 keys there are 800 lookups, of
// which exactly 200 must be null.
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

TEST(MemberList, a_proxy_that_lists_itself_among_its_peers_never_forwards_to_itself) {
    // Fleets of every size, each member's list naming all members, itself too (as a plain and as
    // an IPv4-mapped address): every key is served by exactly one member, and no view ever has a
    // peer of this proxy's own name.
    for (int size : {1, 2, 3, 16, 17, 18, 33, 64}) {
        std::vector<tcp::endpoint> fleet;
        for (int i = 0; i < size; ++i)
            fleet.push_back(
                ep(("127.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200)).c_str(),
                   8080));
        std::vector<MemberList> views;
        for (const auto& self : fleet) {
            auto listed = fleet;
            // The mapped form is a different endpoint value from the plain one already in the
            // list, so only comparison by canonical name can fold the two together. If it did not,
            // the size check below would see one member too many.
            listed.push_back(
                tcp::endpoint(boost::asio::ip::make_address("::ffff:" + self.address().to_string()),
                              self.port()));
            views.emplace_back(self, listed);
        }
        for (std::size_t v = 0; v < views.size(); ++v) {
            const std::string self = member_name(fleet[v]);
            ASSERT_EQ(views[v].members().size(), fleet.size()) << "fleet of " << size;
            for (const auto& m : views[v].members())
                EXPECT_TRUE(m.name != self || m.self)
                    << "fleet of " << size << ": " << self << " is a peer of its own";
        }
        for (int k = 0; k < 100; ++k) {
            const auto key = key_hash("/k" + std::to_string(k));
            int local = 0;
            for (const auto& view : views) {
                const Member* owner = view.owner(key);
                // Adds 1 when this view says the key is its own. A sum of 0 would mean that the
                // proxies all pass the key on, and 2 or more that it is served in several places.
                local += owner == nullptr;
            }
            EXPECT_EQ(local, 1) << "fleet of " << size << ", key " << k;
        }
    }
}

// With members down, each live proxy must still reach the same answer by itself: walk down the
// ranking and take the first member that is up. The expected name is worked out from the weights
// alone and then compared with what each live view returns.
TEST(MemberList, a_down_member_s_keys_go_to_the_next_ranked_live_member_alike_everywhere) {
    const std::vector<tcp::endpoint> fleet{ep("127.0.0.1", 1), ep("127.0.0.2", 1),
                                           ep("127.0.0.3", 1), ep("127.0.0.4", 1)};
    std::vector<MemberList> views;
    for (const auto& self : fleet) views.emplace_back(self, fleet);
    // (which members are down, as every live view judges them)
    const std::vector<std::set<std::string>> cases{{},
                                                   {"127.0.0.2:1"},
                                                   {"127.0.0.1:1", "127.0.0.3:1"},
                                                   {"127.0.0.2:1", "127.0.0.3:1", "127.0.0.4:1"}};
    for (const auto& down : cases) {
        for (int k = 0; k < 300; ++k) {
            const auto key = key_hash("/p" + std::to_string(k));
            // The highest-ranked live member, by the ranks alone.
            std::vector<std::pair<std::uint64_t, std::string>> ranked;
            // The hashes come from the first view, but they hold for all: they are made from the
            // canonical names, which the views share.
            for (const auto& m : views[0].members())
                ranked.emplace_back(weight(m.hash, key), m.name);
            // Sorting through reverse iterators puts the highest weight first.
            std::sort(ranked.rbegin(), ranked.rend());
            std::string expected;
            for (const auto& [w, name] : ranked)
                if (!down.count(name)) {
                    expected = name;
                    break;
                }
            for (const auto& view : views) {
                const auto& members = view.members();
                const Member& self = *std::find_if(members.begin(), members.end(),
                                                   [](const Member& m) { return m.self; });
                if (down.count(self.name)) continue;  // a dead member routes nothing
                // The callback gets an index into this view's own members() and says whether that
                // member is up. Unlike owner(), owner_index returns an index even when the owner
                // is self, so there is no null case.
                const std::size_t i = view.owner_index(
                    key, [&](std::size_t j) { return !down.count(members[j].name); });
                EXPECT_EQ(members[i].name, expected) << "key " << k << " seen by " << self.name;
                // A forward only ever goes to a member ranked above its sender.
                EXPECT_GE(weight(members[i].hash, key), weight(self.hash, key));
            }
        }
    }
    // Only this proxy alive: it owns everything, whatever the others' ranks.
    const auto& members = views[2].members();
    // The callback answers false whatever index it is given, self included, yet the result must be
    // self: the proxy that asks is running and always remains as the last resort.
    for (int k = 0; k < 50; ++k)
        EXPECT_TRUE(members[views[2].owner_index(key_hash(std::to_string(k)), [](std::size_t) {
                        return false;
                    })].self);
}

// Each change makes a new snapshot and leaves the old one alone, so a request that holds one can
// go on using it.
TEST(Membership, a_failed_lookup_keeps_the_last_view_and_a_change_replaces_it) {
    Membership membership(ep("127.0.0.1", 1), {ep("127.0.0.2", 1)});
    const auto first = membership.current();
    EXPECT_EQ(first->members().size(), 2u);
    // An empty result is taken as a failed lookup, not as an empty fleet: update reports no change
    // and current() still gives the very same snapshot.
    EXPECT_FALSE(membership.update({}));
    EXPECT_EQ(membership.current(), first);
    EXPECT_FALSE(membership.update({ep("127.0.0.2", 1), ep("127.0.0.1", 1)}));
    EXPECT_TRUE(membership.update({ep("127.0.0.3", 1)}));
    EXPECT_EQ(membership.current()->members().size(), 3u);
    EXPECT_EQ(first->members().size(), 2u) << "a snapshot in use never changes";
}

// Fixed members and those from DNS are kept as two separate sets, and the view is self plus their
// union. Replacing one set must not lose the other, and a member stays as long as either set names
// it.
TEST(Membership, a_reload_replaces_the_fixed_members_and_keeps_those_from_dns) {
    Membership membership(ep("127.0.0.1", 1), {ep("127.0.0.2", 1)});
    EXPECT_TRUE(membership.update({ep("127.0.0.3", 1)}));
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& m : membership.current()->members()) out.push_back(m.name);
        return out;
    };
    struct Step {
        std::vector<tcp::endpoint> fixed;
        bool changed;
        std::vector<std::string> members;
    };
    // The steps build on each other, starting from fixed .2 and DNS .3. Fixing .3 alone drops .4
    // and lists .3 once; then fixing nothing changes nothing, because DNS still supplies .3.
    const Step steps[] = {
        {{ep("127.0.0.2", 1), ep("127.0.0.4", 1)},
         true,
         {"127.0.0.1:1", "127.0.0.2:1", "127.0.0.3:1", "127.0.0.4:1"}},
        {{ep("127.0.0.4", 1), ep("127.0.0.2", 1)}, false, {}},  // the same members
        {{ep("127.0.0.4", 1)}, true, {"127.0.0.1:1", "127.0.0.3:1", "127.0.0.4:1"}},
        {{ep("127.0.0.3", 1)}, true, {"127.0.0.1:1", "127.0.0.3:1"}},  // also in DNS: once
        {{}, false, {}},                                               // DNS still has it
    };
    int i = 0;
    for (const auto& step : steps) {
        const auto before = names();
        EXPECT_EQ(membership.set_fixed(step.fixed), step.changed) << "step " << i;
        // Steps that change nothing leave their member list empty in the table, so they are
        // compared with the names from before the step.
        EXPECT_EQ(names(), step.changed ? step.members : before) << "step " << i;
        ++i;
    }
    // The DNS part is replaced on its own, beside the fixed one.
    EXPECT_TRUE(membership.set_fixed({ep("127.0.0.5", 1)}));
    // Fixed .5 and DNS .3 become fixed .5 and DNS .6: only .3 goes.
    EXPECT_TRUE(membership.update({ep("127.0.0.6", 1)}));
    EXPECT_EQ(names(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.5:1", "127.0.0.6:1"}));
}

// The two settings are the first retry interval and its upper bound. admit() is more than a
// question: once the interval has passed, the call that returns true takes the single trial, and
// later calls are refused until succeeded() or failed() reports how it went.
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

// Only a failed trial lengthens the interval, not a failure of a request sent before the peer was
// known to be down. After the start, trials are admitted at 100, 300, 600 and 900 ms: the third
// interval would be 400 ms but stops at the bound of 300.
TEST(PeerHealth, failed_trials_double_the_interval_up_to_its_bound) {
    PeerHealth health({100ms, 300ms});
    auto now = PeerHealth::Clock::time_point{} + 1h;
    health.failed(now);
    health.failed(now);  // a second request that was already out: no longer interval
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 300ms, 300ms};
    for (auto interval : expected) {
        // One millisecond early is refused, and that refusal must not use up the trial admitted
        // right after it.
        EXPECT_FALSE(health.admit(now + interval - 1ms));
        now += interval;
        ASSERT_TRUE(health.admit(now));
        health.failed(now);
    }
    // Counts passages from up to down. The peer never came up in between, so the five further
    // failures add nothing.
    EXPECT_EQ(health.times_down(), 1u);
}

TEST(HopMark, only_a_mark_made_with_the_secret_for_this_request_and_time_is_accepted) {
    const HopMark marks("0123456789abcdef-fleet");
    const HopMark other("another secret of the fleet");
    // A fixed time makes the t= field of the mark predictable.
    const auto now = HopMark::Clock::time_point{} + std::chrono::seconds(1'767'372'000);
    const std::string good = marks.make("127.0.0.2:8080", "GET", "/a?b=1", now);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // MAC out.
    EXPECT_EQ(good.rfind("127.0.0.2:8080; t=1767372000; mac=", 0), 0u) << good;
    std::string flipped = good;
    // Picks a digit that surely differs from the present one, whatever the MAC happens to end in.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string renamed = good;
    renamed.replace(0, 9, "127.0.0.3");
    struct Case {
        std::string value;
        std::string_view method, target;
        std::chrono::seconds age;
        bool accepted;
        const char* what;
    };
    // The age is added to the time of making, so a positive one means the checker's clock is
    // later. The skew is inclusive both ways: exactly kMarkSkew passes, one second more does not.
    // Cases that end in the last 64 characters of the good mark reuse its MAC, so their sender or
    // time field is what differs.
    const Case cases[] = {
        {good, "GET", "/a?b=1", 0s, true, "the mark as made"},
        {good, "GET", "/a?b=1", kMarkSkew, true, "as old as the skew allows"},
        {good, "GET", "/a?b=1", -kMarkSkew, true, "as far ahead as the skew allows"},
        {good, "GET", "/a?b=1", kMarkSkew + 1s, false, "older than the skew"},
        {good, "GET", "/a?b=1", -kMarkSkew - 1s, false, "from too far ahead"},
        {good, "HEAD", "/a?b=1", 0s, false, "another method"},
        {good, "GET", "/a?b=2", 0s, false, "another target"},
        {other.make("127.0.0.2:8080", "GET", "/a?b=1", now), "GET", "/a?b=1", 0s, false,
         "another secret"},
        {flipped, "GET", "/a?b=1", 0s, false, "one digit of the MAC changed"},
        {renamed, "GET", "/a?b=1", 0s, false, "another sender"},
        {"127.0.0.2:8080", "GET", "/a?b=1", 0s, false, "unsigned"},
        {"anything", "GET", "/a?b=1", 0s, false, "a client's forgery"},
        {good.substr(0, good.size() - 1), "GET", "/a?b=1", 0s, false, "the MAC cut short"},
        {good + "0", "GET", "/a?b=1", 0s, false, "the MAC too long"},
        {"127.0.0.2:8080; t=-1767372000; mac=" + good.substr(good.size() - 64), "GET", "/a?b=1", 0s,
         false, "a negative time"},
        {"127.0.0.2:8080; t=99999999999999999999999; mac=" + good.substr(good.size() - 64), "GET",
         "/a?b=1", 0s, false, "a time past any clock"},
        {"; t=1767372000; mac=" + good.substr(good.size() - 64), "GET", "/a?b=1", 0s, false,
         "no sender"},
        {"", "GET", "/a?b=1", 0s, false, "empty"},
    };
    for (const auto& c : cases) {
        const auto sender = marks.check(c.value, c.method, c.target, now + c.age);
        EXPECT_EQ(sender.has_value(), c.accepted) << c.what << ": " << c.value;
        // The second condition avoids a further failure report for a mark that was wrongly
        // accepted.
        if (sender && c.accepted) {
            EXPECT_EQ(*sender, "127.0.0.2:8080") << c.what;
        }
    }
    // Without a secret a mark is a name; whether to believe it is the address's to say.
    const HopMark unsigned_marks;
    EXPECT_EQ(unsigned_marks.make("127.0.0.2:8080", "GET", "/", now), "127.0.0.2:8080");
    EXPECT_EQ(unsigned_marks.check("127.0.0.2:8080", "GET", "/", now), "127.0.0.2:8080");
    // A signed mark is still readable without a secret: the name before the first semicolon is
    // returned, and neither the target, here another one, nor the MAC is compared. Only a mark
    // without a name is refused.
    EXPECT_EQ(unsigned_marks.check(good, "GET", "/x", now), "127.0.0.2:8080");
    EXPECT_FALSE(unsigned_marks.check("", "GET", "/", now));
}

TEST(HopMark, a_secret_file_others_may_read_is_refused_without_its_content_in_the_message) {
    // The process id keeps test processes that run at the same time from sharing the file.
    const std::string path = ::testing::TempDir() + "fleet-secret-" + std::to_string(::getpid());
    const std::string secret = "s3cr3t-of-the-fleet-0123456789";
    struct Case {
        std::string content;
        mode_t mode;
        bool accepted;
        const char* what;
    };
    // Any access for others, or write access for the group, is enough for refusal even though the
    // content is good. A line end after the secret is not part of it, since the value read must
    // equal the bare secret.
    const Case cases[] = {
        {secret, 0600, true, "its owner's alone"},
        {secret + "\n", 0400, true, "a line end after it"},
        {secret, 0644, false, "others may read it"},
        {secret, 0602, false, "others may write it"},
        {secret, 0620, false, "its group may write it"},
        {"short", 0600, false, "too short"},
        {std::string(5000, 'x'), 0600, false, "too long"},
    };
    for (const auto& c : cases) {
        // An earlier case may have left the file read-only, as mode 0400 does, and then an
        // ordinary user could not open it for writing again. Removing it gives each case a new
        // file.
        std::remove(path.c_str());
        {
            // The inner block closes the stream, which writes the content out before the mode is
            // set and the file is read.
            std::ofstream out(path);
            out << c.content;
        }
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        try {
            EXPECT_EQ(read_secret_file(path), secret) << c.what;
            // Reached only if nothing was thrown, so it reports a file that should have been
            // refused.
            EXPECT_TRUE(c.accepted) << c.what;
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_FALSE(c.accepted) << c.what << ": " << message;
            // The message must name the file, so that an operator can find it, but must not carry
            // the secret into a log.
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_EQ(message.find(secret), std::string::npos) << "the secret in " << message;
        }
    }
    std::remove(path.c_str());
    EXPECT_THROW(read_secret_file(path), std::runtime_error) << "no such file";
    EXPECT_THROW(read_secret_file(::testing::TempDir()), std::runtime_error) << "a directory";
}

}  // namespace
}  // namespace inflight::proxy::fleet
