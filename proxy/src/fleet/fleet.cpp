/*
 * Routes a key to the peer that owns it by asking an immutable membership snapshot for the owner
 * and then finding or creating that member's entry in the peer table. A background coroutine
 * re-resolves the DNS name, feeds the result to the membership and drops table entries whose
 * member has left. The membership guards itself, while mutex_ here guards only the table; peers
 * are handed out as shared pointers, so callers use them without that lock. The metrics text is
 * built from a copy of the table in the same way.
 */
#include "fleet/fleet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace inflight::proxy::fleet {

namespace asio = boost::asio;
using asio::ip::tcp;

// The members that follow read settings_ rather than the parameter, which has been moved from by
// then. This relies on settings_ being declared before self_name_ and membership_.
Fleet::Fleet(asio::io_context& ioc, FleetSettings settings)
    : ioc_(ioc),
      settings_(std::move(settings)),
      self_name_(member_name(settings_.self)),
      membership_(settings_.self, settings_.peers),
      refresh_timer_(ioc) {
}

// Without a DNS name the membership stays at the fixed peers and no coroutine runs. The coroutine
// uses this object without owning it, so the fleet must outlive it.
void Fleet::start() {
    if (settings_.dns_name.empty()) return;
    asio::co_spawn(refresh_timer_.get_executor(), refresh_loop(), asio::detached);
}

void Fleet::stop() {
    // Set before the cancel is posted, so that the loop, once woken by it, sees the flag and ends.
    stopped_ = true;
    // A timer must not be touched by two threads at once, and stop may run on any thread, so the
    // cancel goes through the timer's executor, where the loop runs too.
    asio::post(refresh_timer_.get_executor(), [this] { refresh_timer_.cancel(); });
    std::lock_guard lock(mutex_);
    for (auto& [name, peer] : peers_) peer->pool().shutdown();
}

asio::awaitable<void> Fleet::refresh_loop() {
    // Errors come back as values instead of exceptions, so a failed lookup or a cancelled wait
    // does not end the coroutine by throwing.
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    tcp::resolver resolver(ioc_);
    while (!stopped_) {
        auto [ec, results] =
            co_await resolver.async_resolve(settings_.dns_name, std::to_string(settings_.dns_port),
                                            tcp::resolver::numeric_service, tuple_awaitable);
        // A failed lookup leaves the membership as it was; the next try comes after the usual
        // refresh interval.
        if (ec) {
            std::fprintf(stderr, "inflight-proxy: peers from DNS: cannot resolve %s: %s\n",
                         settings_.dns_name.c_str(), ec.message().c_str());
        } else {
            std::vector<tcp::endpoint> resolved;
            for (const auto& entry : results) resolved.push_back(entry.endpoint());
            update_members(resolved);
        }
        refresh_timer_.expires_after(settings_.dns_refresh);
        // The wait's result is ignored because expiry and cancellation both lead back to the check
        // of stopped_.
        co_await refresh_timer_.async_wait(tuple_awaitable);
    }
}

// An unchanged or empty result returns early and leaves the table alone. Peers are only removed
// here; a new member gets its entry on first use. One that leaves and later returns starts with
// fresh health and zeroed counters.
void Fleet::update_members(const std::vector<tcp::endpoint>& resolved) {
    if (!membership_.update(resolved)) return;
    auto view = membership_.current();
    std::lock_guard lock(mutex_);
    // A peer that left is forgotten (its health with it); requests still using it keep it alive.
    for (auto it = peers_.begin(); it != peers_.end();) {
        bool member = false;
        for (const auto& m : view->members()) member = member || m.name == it->first;
        it = member ? std::next(it) : peers_.erase(it);
    }
}

// Lookup and insertion share one lock, so concurrent first requests for a member get the same Peer
// and do not split its pool, health and counters. Takes mutex_, which is not recursive, so callers
// must not hold it.
std::shared_ptr<Peer> Fleet::peer_for(const Member& member) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(member.name);
    if (it == peers_.end()) {
        it = peers_
                 .emplace(member.name,
                          std::make_shared<Peer>(ioc_, member, settings_.pool, settings_.retry))
                 .first;
    }
    return it->second;
}

std::shared_ptr<Peer> Fleet::owner_of(std::string_view key) {
    // The owner pointer refers into this snapshot, so view has to stay alive until peer_for has
    // copied the member, even if the membership is replaced meanwhile.
    auto view = membership_.current();
    const Member* owner = view->owner(key_hash(key));
    if (!owner) return nullptr;
    return peer_for(*owner);
}

void Fleet::count_served_for(std::string_view sender) {
    {
        // The lock ends with this block because peer_for below takes the same mutex and would
        // otherwise deadlock.
        std::lock_guard lock(mutex_);
        if (auto it = peers_.find(sender); it != peers_.end()) {
            it->second->counters().served_for.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // A member this proxy has not forwarded to yet is still a member: make its entry.
    auto view = membership_.current();
    for (const auto& m : view->members()) {
        // A sender using this proxy's own name falls through to the unknown count, which keeps the
        // proxy itself out of its peer table.
        if (!m.self && m.name == sender) {
            peer_for(m)->counters().served_for.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    served_for_unknown_.fetch_add(1, std::memory_order_relaxed);
}

// The view is sorted by name, so this proxy may sit anywhere in it; its name is put first and
// skipped in the loop.
std::vector<std::string> Fleet::member_names() const {
    std::vector<std::string> names{self_name_};
    for (const auto& m : membership_.current()->members())
        if (!m.self) names.push_back(m.name);
    return names;
}

std::string Fleet::metrics() const {
    std::string out;
    auto family = [&](std::string_view name, std::string_view help, std::string_view type) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    };
    std::vector<std::pair<std::string, std::shared_ptr<Peer>>> peers;
    {
        // Copying the shared pointers keeps each peer alive while the text is built, without
        // making requests wait for the lock.
        std::lock_guard lock(mutex_);
        peers.assign(peers_.begin(), peers_.end());
    }
    auto each = [&](std::string_view metric, auto value) {
        for (const auto& [name, peer] : peers) {
            out.append(metric).append("{peer=\"").append(name).append("\"} ");
            out.append(std::to_string(value(*peer))).append("\n");
        }
    };
    family("inflight_proxy_fleet_members",
           "Members in this proxy's current view of the fleet, itself included.", "gauge");
    out.append("inflight_proxy_fleet_members ")
        .append(std::to_string(membership_.current()->members().size()))
        .append("\n");
    family("inflight_proxy_peer_forwarded_total",
           "Fetches sent to a peer because it owns their key.", "counter");
    each("inflight_proxy_peer_forwarded_total",
         [](Peer& p) { return p.counters().forwarded.load(std::memory_order_relaxed); });
    family("inflight_proxy_peer_fell_back_total",
           "Fetches for a peer's keys made locally because the peer was down or failed.",
           "counter");
    each("inflight_proxy_peer_fell_back_total",
         [](Peer& p) { return p.counters().fell_back.load(std::memory_order_relaxed); });
    family("inflight_proxy_peer_served_total",
           "Requests a peer forwarded to this proxy as their owner.", "counter");
    each("inflight_proxy_peer_served_total",
         [](Peer& p) { return p.counters().served_for.load(std::memory_order_relaxed); });
    // Written right after the other served_total samples so that it stays under their HELP and
    // TYPE lines. The label cannot clash with a peer, since each member name contains a colon and
    // a port.
    out.append("inflight_proxy_peer_served_total{peer=\"unknown\"} ")
        .append(std::to_string(served_for_unknown_.load(std::memory_order_relaxed)))
        .append("\n");
    family("inflight_proxy_peer_down_total", "Times a peer was marked down.", "counter");
    each("inflight_proxy_peer_down_total", [](Peer& p) { return p.health().times_down(); });
    family("inflight_proxy_peer_up", "Whether a peer counts as up (1) or down (0).", "gauge");
    each("inflight_proxy_peer_up", [](Peer& p) { return p.health().up() ? 1 : 0; });
    return out;
}

}  // namespace inflight::proxy::fleet
