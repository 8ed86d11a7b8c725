/*
 * Routes each key to one proxy of a fleet and keeps this proxy's picture of that fleet current. A
 * membership change, from DNS or from `set_peers`, builds a new View that replaces `view_` under
 * `mutex_`; readers copy the pointer and work on their snapshot without the lock. Peer objects are
 * carried from one view to the next, so the health that probes record is what `owner_of` and
 * `metrics` read. The refresh and probe loops run on `strand_`, each probe as a coroutine of its
 * own on the io_context. Outgoing forwards carry a mark, which the receiving side checks with
 * `accept_mark`. The coroutines reach the fleet through `this`, so it must outlive them.
 */
#include "fleet/fleet.hpp"

#include "ops/error_log.hpp"
#include "upstream/upstream_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdio>

namespace inflight::proxy::fleet {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors come back as values in a tuple: a cancelled timer wait or a failed resolve does not throw
// out of the loop that awaits it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// An IPv4 address mapped into IPv6 is the IPv4 address, as member names have it.
asio::ip::address plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

namespace {

// How a peer is reached over TLS, when the members speak it: its address is the name checked.
std::shared_ptr<UpstreamTls> peer_tls(const PeerSettings& settings, const Member& member) {
    // A null result makes both of the peer's pools speak plain.
    if (!settings.tls) return nullptr;
    return std::make_shared<UpstreamTls>(settings.tls,
                                         plain(member.endpoint.address()).to_string());
}

}  // namespace

// `tls_` and the pools are built from `member_`, so it must stay declared before them, and `tls_`
// before the pools that share it. `settings` is only read here, as the fleet uses the same one for
// each peer.
Peer::Peer(asio::io_context& ioc, Member member, const PeerSettings& settings)
    : member_(std::move(member)),
      tls_(peer_tls(settings, member_)),
      pool_(ioc, member_.endpoint, settings.pool, settings.source, tls_),
      probe_pool_(ioc, member_.endpoint,
                  {UpstreamTimeouts::all(settings.timeout), 1, settings.pool.max_body_bytes,
                   settings.pool.budget},
                  settings.source, tls_),
      health_(settings.retry) {
    // Balanced by the one `remove` in `retire`.
    probe_interest_->add();
}

void Peer::retire() {
    // `stop` and `adopt_members` may both retire the same peer, from different threads. The
    // exchange lets just the first through, so the interest is not removed twice.
    if (retired_.exchange(true)) return;
    probe_pool_.shutdown();
    probe_interest_->remove();
}

// Members are initialized in the order they are declared, so what follows `settings_` must read
// from it and not from the moved-from parameter.
Fleet::Fleet(asio::io_context& ioc, FleetSettings settings)
    : ioc_(ioc),
      settings_(std::move(settings)),
      self_name_(member_name(settings_.self)),
      marks_(std::move(settings_.secret)),
      membership_(settings_.self, settings_.peers),
      strand_(asio::make_strand(ioc)),
      refresh_timer_(strand_),
      probe_timer_(strand_) {
    // A moved-from string may hold anything; clearing it makes sure no copy of the secret is left
    // readable in the settings.
    settings_.secret.clear();
    // Every peer named at start has its series from the start, contacted or not.
    view_ = make_view(membership_.current(), nullptr);
}

// Builds a view with exactly one slot in `peers` per member of the list, in the same order, so an
// index into one is valid in the other. Runs under `mutex_` when called by `adopt_members`; the
// constructor needs no lock.
std::shared_ptr<const Fleet::View> Fleet::make_view(std::shared_ptr<const MemberList> list,
                                                    const View* before) {
    auto next = std::make_shared<View>();
    next->list = std::move(list);
    for (const Member& m : next->list->members()) {
        std::shared_ptr<Peer> peer;
        // Never a peer for this proxy itself, however its own address was listed.
        if (!m.self && m.name != self_name_) {
            // Peers are matched by name and the same object is reused, which keeps its pools,
            // health, counters and any probe under way.
            if (before) {
                for (const auto& old : before->peers)
                    if (old && old->name() == m.name) peer = old;
            }
            if (!peer) peer = std::make_shared<Peer>(ioc_, m, settings_.peer);
        }
        // Pushed even when null: skipping this proxy's slot would shift the later peers against
        // the list.
        next->peers.push_back(std::move(peer));
    }
    return next;
}

// The lock covers only the copy of the pointer. The copy keeps the view and its peers alive for as
// long as the caller holds it, even if another view is adopted meanwhile.
std::shared_ptr<const Fleet::View> Fleet::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}

void Fleet::start() {
    asio::co_spawn(strand_, probe_loop(), asio::detached);
    if (!settings_.dns_name.empty()) asio::co_spawn(strand_, refresh_loop(), asio::detached);
}

void Fleet::stop() {
    // Set before the view is read below. An `adopt_members` running at the same time either has
    // stored its view by then, and its peers are retired here, or sees the flag afterwards and
    // retires them itself.
    stopped_ = true;
    // The timers are not safe to use from two threads at once, so they are cancelled on the strand
    // where the loops wait on them.
    asio::post(strand_, [this] {
        refresh_timer_.cancel();
        probe_timer_.cancel();
    });
    for (const auto& peer : view()->peers) {
        if (!peer) continue;
        peer->retire();
        peer->pool().shutdown();
    }
}

asio::awaitable<void> Fleet::refresh_loop() {
    tcp::resolver resolver(ioc_);
    while (!stopped_) {
        auto [ec, results] =
            co_await resolver.async_resolve(settings_.dns_name, std::to_string(settings_.dns_port),
                                            tcp::resolver::numeric_service, tuple_awaitable);
        // A failed lookup leaves the membership as it was, so a DNS outage does not empty the
        // fleet.
        if (ec) {
            log_error("peers from DNS: cannot resolve " + settings_.dns_name + ": " + ec.message());
        } else {
            std::vector<tcp::endpoint> resolved;
            for (const auto& entry : results) resolved.push_back(entry.endpoint());
            update_members(resolved);
        }
        // On the strand: a stop that came meanwhile is seen here, or cancels the wait below.
        if (stopped_) break;
        // Counted from the end of the lookup: with a 5 s refresh, a lookup that takes 2 s starts
        // the next one 7 s after it began.
        refresh_timer_.expires_after(settings_.dns_refresh);
        co_await refresh_timer_.async_wait(tuple_awaitable);
    }
}

asio::awaitable<void> Fleet::probe_loop() {
    // Often enough for both: a live peer every check interval, a down one once its retry
    // interval has passed.
    const auto tick = std::min(settings_.check_interval, settings_.peer.retry.first_retry);
    // With a check interval of 1000 ms and a first retry of 250 ms, say, the loop wakes every 250
    // ms; `next_check` holds a live peer to one probe a second, while a down one is asked about at
    // each wake.
    while (!stopped_) {
        const auto now = PeerHealth::Clock::now();
        for (const auto& peer : view()->peers) {
            // Tested before `admit`, so a peer whose probe is still out is not given a second one.
            if (!peer || peer->probing.load()) continue;
            if (peer->health().up()) {
                if (now < peer->next_check) continue;
            } else if (!peer->health().admit(now)) {  // lets one probe through, as a trial
                continue;
            }
            peer->next_check = now + settings_.check_interval;
            // Set here and not in `probe`, which may start only after a later pass of this loop
            // has looked at the flag.
            peer->probing = true;
            // Not awaited, so a slow peer does not delay the others. The coroutine holds its own
            // pointer to the peer, which may leave the fleet meanwhile.
            asio::co_spawn(ioc_, probe(peer), asio::detached);
        }
        if (stopped_) break;
        probe_timer_.expires_after(tick);
        co_await probe_timer_.async_wait(tuple_awaitable);
    }
}

asio::awaitable<void> Fleet::probe(std::shared_ptr<Peer> peer) {
    using Clock = PeerHealth::Clock;
    // A proxy answers an OPTIONS whose Max-Forwards is 0 itself: the answer proves the peer reads
    // and answers, whatever its origin does.
    boost::beast::http::request<boost::beast::http::string_body> request{
        boost::beast::http::verb::options, "/", 11};
    request.set(boost::beast::http::field::max_forwards, "0");
    UpstreamPool::Exchange how;
    how.deadline = Clock::now() + settings_.peer.timeout;
    // `retire` withdraws this interest, which ends the exchange early.
    how.interest = peer->probe_interest();
    auto exchange = peer->probe_pool().exchange(std::move(request), std::move(how));
    UpstreamResult result = co_await std::move(exchange);
    // Clears the flag on each way out below, so that the loop can probe this peer again.
    struct Done {
        Peer& peer;
        ~Done() { peer.probing = false; }
    } done{*peer};

    const auto* error = std::get_if<ProxyError>(&result);
    // A probe cut short by a stop or by `retire` says nothing about the peer, so its health is
    // left alone.
    if (stopped_ || (error && error->kind == ProxyError::Kind::abandoned)) co_return;
    // Read before the health is updated, so that only a change of state is logged and not every
    // probe of a peer that stays down.
    const bool was_up = peer->health().up();
    // Any answer below 500 counts, so a 404 proves the peer alive while a 503 is a failure.
    if (!error && std::get<UpstreamResponse>(result).status < 500) {
        peer->health().succeeded();
        if (!was_up) log_error("peer " + peer->name() + ": answers again; back in the fleet");
        co_return;
    }
    peer->health().failed(Clock::now());
    if (was_up) {
        const std::string why =
            error ? error->detail
                  : "answered " + std::to_string(std::get<UpstreamResponse>(result).status);
        log_error("peer " + peer->name() + ": probe failed (" + why +
                  "); its keys go to the next-ranked member");
    }
}

void Fleet::update_members(const std::vector<tcp::endpoint>& resolved) {
    if (membership_.update(resolved)) adopt_members();
}

void Fleet::set_peers(std::vector<tcp::endpoint> peers) {
    if (membership_.set_fixed(std::move(peers))) adopt_members();
}

void Fleet::adopt_members() {
    std::shared_ptr<const View> before;
    std::shared_ptr<const View> next;
    {
        // Held while the view is built, so that `before` is the very view being replaced and no
        // peer of a concurrent change is lost.
        std::lock_guard lock(mutex_);
        before = view_;
        // Read under this lock: of two changes at once, the later view is the one kept.
        next = make_view(membership_.current(), before.get());
        view_ = next;
    }
    // A peer that left is forgotten (its health with it); requests still using it keep it alive.
    for (const auto& old : before->peers) {
        if (!old) continue;
        // Compared by pointer, which works because `make_view` reuses the objects of the members
        // that stay.
        const bool stays =
            std::find(next->peers.begin(), next->peers.end(), old) != next->peers.end();
        // Ends only the probes. The pool for forwards is not shut down here, so requests under way
        // can finish.
        if (!stays) old->retire();
    }
    if (stopped_) {
        for (const auto& peer : next->peers)
            if (peer) peer->retire();
    }
}

std::shared_ptr<Peer> Fleet::owner_of(std::string_view key,
                                      const std::vector<const Peer*>& tried) const {
    auto current = view();
    const auto& peers = current->peers;
    // This proxy's own slot has no peer, so the predicate is false there. Suppose a key ranks
    // slots 2, 0, 1 and slot 1 is this proxy: with the peer of slot 2 in `tried`, slot 0 is chosen
    // if its peer is up, and otherwise slot 1, whose null pointer tells the caller to fetch for
    // itself.
    const std::size_t owner = current->list->owner_index(key_hash(key), [&](std::size_t i) {
        const Peer* peer = peers[i].get();
        return peer && peer->health().up() &&
               std::find(tried.begin(), tried.end(), peer) == tried.end();
    });
    return peers[owner];
}

// The method and target must be those the forwarded request carries, or a signed mark fails the
// receiver's check.
std::string Fleet::mark(std::string_view method, std::string_view target) const {
    return marks_.make(self_name_, method, target, HopMark::Clock::now());
}

// Takes the view from its caller, so that `accept_mark` judges and counts against the same
// members. The name returned points into `value` and must not outlive it.
std::optional<std::string_view> Fleet::sender_of(std::string_view value, std::string_view method,
                                                 std::string_view target,
                                                 const asio::ip::address& client_address,
                                                 const View& current) const {
    auto sender = marks_.check(value, method, target, HopMark::Clock::now());
    // A valid signature is enough, so the address is not looked at when the fleet has a secret.
    if (!sender || marks_.signs()) return sender;
    // Unsigned, a mark is worth the address it came from: a member's, this proxy's aside (a
    // client on this host is not a peer).
    const auto from = plain(client_address);
    // Only addresses are compared: a peer connects from a port of its system's choosing, not from
    // the one it listens on. Its health is not asked, since a peer marked down here may still
    // forward.
    for (const auto& peer : current.peers)
        if (peer && plain(peer->endpoint().address()) == from) return sender;
    return std::nullopt;
}

bool Fleet::is_member_mark(std::string_view value, std::string_view method, std::string_view target,
                           const asio::ip::address& client_address) const {
    return sender_of(value, method, target, client_address, *view()).has_value();
}

bool Fleet::accept_mark(std::string_view value, std::string_view method, std::string_view target,
                        const asio::ip::address& client_address) {
    auto current = view();
    const auto sender = sender_of(value, method, target, client_address, *current);
    if (!sender) {
        // Relaxed order is enough for these counters: no other data is published through them.
        marks_refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    for (const auto& peer : current->peers) {
        if (peer && peer->name() == *sender) {
            peer->counters().served_for.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    // A member whose view this proxy does not share: counted apart, so no sender grows a table.
    served_for_unknown_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::vector<std::string> Fleet::member_names() const {
    std::vector<std::string> names{self_name_};
    // The entry for this proxy is skipped, since its name already stands first.
    for (const auto& m : view()->list->members())
        if (!m.self) names.push_back(m.name);
    return names;
}

std::string Fleet::metrics() const {
    std::string out;
    auto family = [&](std::string_view name, std::string_view help, std::string_view type) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    };
    // Copied once from one view without the null slot, so every family below lists the same peers
    // and `each` can dereference them.
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& peer : view()->peers)
        if (peer) peers.push_back(peer);
    auto each = [&](std::string_view metric, auto value) {
        for (const auto& peer : peers) {
            out.append(metric).append("{peer=\"").append(peer->name()).append("\"} ");
            out.append(std::to_string(value(*peer))).append("\n");
        }
    };
    const auto live = std::count_if(peers.begin(), peers.end(),
                                    [](const auto& peer) { return peer->health().up(); });
    family("inflight_proxy_fleet_members",
           "Live members in this proxy's current view of the fleet, itself included.", "gauge");
    // The 1 is this proxy, which has no Peer: with three peers of which one is down, the gauge
    // reads 3.
    out.append("inflight_proxy_fleet_members ").append(std::to_string(1 + live)).append("\n");
    family("inflight_proxy_fleet_refused_marks_total",
           "Requests whose hop header did not prove a member sent it; routed as a client's.",
           "counter");
    out.append("inflight_proxy_fleet_refused_marks_total ")
        .append(std::to_string(marks_refused_.load(std::memory_order_relaxed)))
        .append("\n");
    family("inflight_proxy_peer_forwarded_total",
           "Fetches sent to a peer because it owns their key.", "counter");
    each("inflight_proxy_peer_forwarded_total",
         [](Peer& p) { return p.counters().forwarded.load(std::memory_order_relaxed); });
    family("inflight_proxy_peer_fell_back_total",
           "Fetches for a peer's keys made elsewhere because the peer was down or failed.",
           "counter");
    each("inflight_proxy_peer_fell_back_total",
         [](Peer& p) { return p.counters().fell_back.load(std::memory_order_relaxed); });
    family("inflight_proxy_peer_served_total",
           "Requests a peer forwarded to this proxy as their owner.", "counter");
    each("inflight_proxy_peer_served_total",
         [](Peer& p) { return p.counters().served_for.load(std::memory_order_relaxed); });
    // Has to stay directly after the served family's other lines, as the text format wants all
    // lines of one metric in a single group.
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
