// The registry a shutdown reaches open connections through: a connection it misses would keep
// the proxy from exiting, and one that enters after it would never be told to stop.
#include "client/connection_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace inflight::proxy {
namespace {

struct FakeConnection {
    int id;
};

std::vector<int> closed_ids(ConnectionSet<FakeConnection>& set) {
    std::vector<int> ids;
    set.close([&](std::shared_ptr<FakeConnection> c) { ids.push_back(c->id); });
    return ids;
}

TEST(ConnectionSet, CloseReachesTheConnectionsStillOpenAndRefusesLaterOnes) {
    ConnectionSet<FakeConnection> set;
    auto one = std::make_shared<FakeConnection>(FakeConnection{1});
    auto two = std::make_shared<FakeConnection>(FakeConnection{2});
    auto three = std::make_shared<FakeConnection>(FakeConnection{3});
    const auto entry_one = set.enter(one);
    EXPECT_TRUE(entry_one);
    {
        const auto entry_two = set.enter(two);
        EXPECT_TRUE(entry_two);
    }  // its session ended
    const auto entry_three = set.enter(three);
    three.reset();  // gone, though its entry is not yet: nothing to reach
    EXPECT_EQ(closed_ids(set), std::vector<int>{1});
    const auto late = set.enter(std::make_shared<FakeConnection>(FakeConnection{4}));
    EXPECT_FALSE(late);
    EXPECT_TRUE(closed_ids(set).empty()) << "a second close reaches nothing";
}

}  // namespace
}  // namespace inflight::proxy
