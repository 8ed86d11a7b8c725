#pragma once

#include "fleet/members.hpp"
#include "fleet/peer_health.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy::fleet {

/// The request header that marks a request forwarded by a peer: its value is the sender's member
/// name. Its receiver serves the request itself and never forwards it again, so two proxies that
/// disagree on the owner cannot pass a request back and forth.
inline constexpr std::string_view kHopHeader = "X-Inflight-Peer";

/// The counters of one peer, as the metrics show them.
struct PeerCounters {
    std::atomic<std::uint64_t> forwarded{0};   // fetches sent to this peer as their owner
    std::atomic<std::uint64_t> fell_back{0};   // of those, fetched locally after the peer failed
    std::atomic<std::uint64_t> served_for{0};  // requests this peer forwarded here
};

/// Another proxy of the fleet, as this one forwards to it: its own connection pool, its health
/// and its counters. Lives as long as any request that uses it, and across membership changes
/// while it stays a member, so that its health is remembered.
class Peer {
public:
    Peer(boost::asio::io_context& ioc, Member member, UpstreamPool::Settings pool,
         RetrySettings retry)
        : member_(std::move(member)), pool_(ioc, member_.endpoint, pool), health_(retry) {}

    const std::string& name() const noexcept { return member_.name; }
    UpstreamPool& pool() noexcept { return pool_; }
    PeerHealth& health() noexcept { return health_; }
    PeerCounters& counters() noexcept { return counters_; }

private:
    Member member_;
    UpstreamPool pool_;
    PeerHealth health_;
    PeerCounters counters_;
};

/// What the fleet needs from the command line.
struct FleetSettings {
    boost::asio::ip::tcp::endpoint self;                // this proxy's peer address
    std::vector<boost::asio::ip::tcp::endpoint> peers;  // --peer, fixed
    std::string dns_name;                               // --peers-dns, empty when not given
    std::uint16_t dns_port = 0;
    std::chrono::milliseconds dns_refresh{5'000};
    UpstreamPool::Settings pool;  // for the connections to each peer
    RetrySettings retry;
};

/// Owner routing across a fleet of proxies: which member owns a coalescing key, the peers this
/// proxy forwards to, and the membership kept current from DNS.
///
/// Every coalescible request's key has one owner among the members, chosen by rendezvous hashing
/// over the member names, so proxies that agree on the members agree on every owner. A non-owner
/// sends its one fetch per key to the owner, which coalesces the fleet's requests into one origin
/// request. Safe from any thread.
class Fleet {
public:
    Fleet(boost::asio::io_context& ioc, FleetSettings settings);

    /// Starts re-resolving the DNS name, if one was given; `stop` ends it and shuts the peers'
    /// pools as the origin's is shut (see `UpstreamPool::shutdown`).
    void start();
    void stop();

    /// The peer that owns `key`, or nullptr when this proxy owns it.
    std::shared_ptr<Peer> owner_of(std::string_view key);

    /// This proxy's member name, the value of the hop header on what it forwards.
    const std::string& self_name() const noexcept { return self_name_; }

    /// Counts a request forwarded here by `sender` (the hop header's value). A sender that is
    /// not a member is counted apart, so that no client can grow the table.
    void count_served_for(std::string_view sender);

    /// The members in the current view, with this proxy's own first.
    std::vector<std::string> member_names() const;

    /// One line per peer and counter in the Prometheus text format, after their HELP and TYPE.
    std::string metrics() const;

    /// Replaces the DNS part of the membership (what the refresh does; public for tests).
    void update_members(const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

private:
    boost::asio::awaitable<void> refresh_loop();
    std::shared_ptr<Peer> peer_for(const Member& member);

    boost::asio::io_context& ioc_;
    FleetSettings settings_;
    std::string self_name_;
    Membership membership_;
    boost::asio::steady_timer refresh_timer_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> served_for_unknown_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Peer>, std::less<>> peers_;  // guarded by mutex_
};

}  // namespace inflight::proxy::fleet
