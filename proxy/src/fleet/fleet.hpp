#pragma once

#include "fleet/hop_mark.hpp"
#include "fleet/members.hpp"
#include "fleet/peer_health.hpp"
#include "upstream/interest.hpp"
#include "upstream/upstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy::fleet {

/// The counters of one peer, as the metrics show them.
struct PeerCounters {
    std::atomic<std::uint64_t> forwarded{0};   // fetches sent to this peer as their owner
    std::atomic<std::uint64_t> fell_back{0};   // of those, made elsewhere after the peer failed
    std::atomic<std::uint64_t> served_for{0};  // requests this peer forwarded here
};

/// How this proxy reaches its peers.
struct PeerSettings {
    UpstreamPool::Settings pool;  // for the connections that forwarded requests use
    RetrySettings retry;
    std::chrono::milliseconds timeout{5'000};        // a forward's answer head; a probe's answer
    std::optional<boost::asio::ip::address> source;  // connections leave from this proxy's own
    /// With a context, the members speak TLS to each other: a peer's certificate must name its
    /// member address.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

/// Another proxy of the fleet, as this one forwards to it: its own connection pool, its health
/// and its counters, and a connection of its own for the probes, so that a probe never waits
/// behind forwarded requests. Lives as long as any request that uses it, and across membership
/// changes while it stays a member, so that its health is remembered.
class Peer {
public:
    Peer(boost::asio::io_context& ioc, Member member, const PeerSettings& settings);

    const std::string& name() const noexcept { return member_.name; }
    const boost::asio::ip::tcp::endpoint& endpoint() const noexcept { return member_.endpoint; }
    UpstreamPool& pool() noexcept { return pool_; }
    UpstreamPool& probe_pool() noexcept { return probe_pool_; }
    PeerHealth& health() noexcept { return health_; }
    const PeerHealth& health() const noexcept { return health_; }
    PeerCounters& counters() noexcept { return counters_; }

    /// Wanted by the probes until `retire`, which ends a probe under way.
    const std::shared_ptr<Interest>& probe_interest() const noexcept { return probe_interest_; }
    /// Set while a probe is out; only the fleet's probe loop sets it.
    std::atomic<bool> probing{false};
    /// When a live peer is probed next; only the fleet's probe loop touches it.
    std::chrono::steady_clock::time_point next_check{};

    /// Ends the probes: the fleet stops, or the peer left the fleet. Once only.
    void retire();

private:
    Member member_;
    std::shared_ptr<UpstreamTls> tls_;  // both pools', sharing the peer's session; none: plain
    UpstreamPool pool_;
    UpstreamPool probe_pool_;
    PeerHealth health_;
    PeerCounters counters_;
    std::shared_ptr<Interest> probe_interest_ = std::make_shared<Interest>();
    std::atomic<bool> retired_{false};
};

/// What the fleet needs from the command line.
struct FleetSettings {
    boost::asio::ip::tcp::endpoint self;                // this proxy's peer address
    std::vector<boost::asio::ip::tcp::endpoint> peers;  // --peer, fixed
    std::string dns_name;                               // --peers-dns, empty when not given
    std::uint16_t dns_port = 0;
    std::chrono::milliseconds dns_refresh{5'000};
    std::chrono::milliseconds check_interval{1'000};  // between two probes of a peer that is up
    PeerSettings peer;
    std::string secret;  // signs the hop marks; empty: marks judged by the sender's address
};

/// Owner routing across a fleet of proxies: which member owns a coalescing key, the peers this
/// proxy forwards to and their health, the hop marks, and the membership kept current from DNS.
///
/// Every coalescible request's key has one owner among the live members, chosen by rendezvous
/// hashing over the member names, so proxies that agree on the members and their health agree
/// on every owner. A non-owner sends its one fetch per key to the owner, which coalesces the
/// fleet's requests into one origin request. A peer is judged by the forwards it answers and by
/// a probe every `check_interval` (an `OPTIONS` with `Max-Forwards: 0`, which a proxy answers
/// itself), each bounded by the peer time-out: one that fails is down, and its keys belong to
/// the next-ranked live member until a probe, after the retry interval, finds it back. Safe
/// from any thread.
class Fleet {
public:
    Fleet(boost::asio::io_context& ioc, FleetSettings settings);

    /// Starts the probes and the DNS refresh, if a name was given; `stop` ends them and shuts the
    /// peers' pools as the origin's is shut (see `UpstreamPool::shutdown`).
    void start();
    void stop();

    /// The peer that owns `key` now, or nullptr when this proxy does. The members in `tried`
    /// (which failed this request already) count as down.
    std::shared_ptr<Peer> owner_of(std::string_view key,
                                   const std::vector<const Peer*>& tried = {}) const;

    /// How long a forward may wait for its answer's head before the fetch is made elsewhere.
    std::chrono::milliseconds peer_timeout() const noexcept { return settings_.peer.timeout; }

    /// This proxy's member name.
    const std::string& self_name() const noexcept { return self_name_; }

    /// The hop header's value on a request for `method target` that this proxy forwards.
    std::string mark(std::string_view method, std::string_view target) const;

    /// Whether a request for `method target` whose hop header reads `value`, from a client at
    /// `client_address`, was forwarded by a member: signed by the fleet's secret, or without one
    /// sent from a member's address.
    bool is_member_mark(std::string_view value, std::string_view method, std::string_view target,
                        const boost::asio::ip::address& client_address) const;

    /// `is_member_mark`, counted: an accepted request for its sender, a refused one apart (its
    /// mark must then be ignored).
    bool accept_mark(std::string_view value, std::string_view method, std::string_view target,
                     const boost::asio::ip::address& client_address);

    /// The members in the current view, with this proxy's own first.
    std::vector<std::string> member_names() const;

    /// One line per peer and counter in the Prometheus text format, after their HELP and TYPE.
    std::string metrics() const;

    /// Replaces the DNS part of the membership (what the refresh does; public for tests).
    void update_members(const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

    /// Replaces the `--peer` part of the membership (what a reload does). A peer that stays
    /// keeps its pool and health; a request under way keeps the owner it chose.
    void set_peers(std::vector<boost::asio::ip::tcp::endpoint> peers);

private:
    // The members and a peer for each of them but this proxy (null there), aligned.
    struct View {
        std::shared_ptr<const MemberList> list;
        std::vector<std::shared_ptr<Peer>> peers;
    };

    std::shared_ptr<const View> view() const;
    std::optional<std::string_view> sender_of(std::string_view value, std::string_view method,
                                              std::string_view target,
                                              const boost::asio::ip::address& client_address,
                                              const View& current) const;
    std::shared_ptr<const View> make_view(std::shared_ptr<const MemberList> list,
                                          const View* before);
    // Makes a view of the membership's current list, once it has changed.
    void adopt_members();
    boost::asio::awaitable<void> refresh_loop();
    boost::asio::awaitable<void> probe_loop();
    boost::asio::awaitable<void> probe(std::shared_ptr<Peer> peer);

    boost::asio::io_context& ioc_;
    FleetSettings settings_;
    std::string self_name_;
    HopMark marks_;
    Membership membership_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the two loops' own
    boost::asio::steady_timer refresh_timer_;
    boost::asio::steady_timer probe_timer_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> served_for_unknown_{0};
    std::atomic<std::uint64_t> marks_refused_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<const View> view_;  // guarded by mutex_
};

}  // namespace inflight::proxy::fleet
