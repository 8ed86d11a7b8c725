/*
 * Spreads exchanges over a group of origin servers, with one connection pool per resolved address.
 * A request goes from `choose`, which picks a server and counts the exchange as outstanding,
 * through that server's pool to `settle`, which takes the count back and tells the server's health
 * how it went. The server list, the settings and the servers' counts are shared under `mutex_`,
 * which is not held across a `co_await`. Two loops on `strand_`, begun by `start`, probe the
 * servers and look their names up again. A new address list, from `update` or from the lookup
 * loop, goes through `adopt`, which drops it when its generation number is out of date.
 */
#include "upstream/origin_group.hpp"

#include "net/tls_client_context.hpp"
#include "ops/histogram.hpp"
#include "ops/prometheus_page.hpp"
#include "upstream/server_choice.hpp"
#include "upstream/upstream_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completes with the error code inside a tuple, so a network failure comes back as `ec` instead of
// being thrown.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// `1.2.3.4:80` or `[::1]:80`, the label of a server's series.
std::string name_of(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// Servers given by address need no repeated lookup: the resolve loop runs only while some
// configured host fails this test.
bool is_address(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// The GET of a health check and the head of its answer, on `stream`.
template <class Stream>
asio::awaitable<bool> ask(Stream& stream, const std::string& path, const std::string& host) {
    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "inflight-proxy health check");
    // The probe's connection carries this one request, so the server is told not to keep it open.
    request.keep_alive(false);
    if (auto [ec, n] = co_await http::async_write(stream, request, tuple_awaitable); ec)
        co_return false;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Only the head is read, and one above 16 KiB ends the read with an error, which fails the
    // check.
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return false;
    const unsigned status = parser.get().result_int();
    // Redirects are not followed: a 302 passes as it stands, while a 404 or a 503 fails.
    co_return status >= 200 && status < 400;
}

// A health check: GET the path on a connection of its own (over TLS, with its certificate
// checked as for any exchange, when `tls`), within `timeout` from connect to the answer's head;
// a 2xx or 3xx passes.
asio::awaitable<bool> probe(tcp::endpoint where, std::string path, std::string host,
                            std::chrono::milliseconds timeout, std::shared_ptr<UpstreamTls> tls) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once and never renewed, so the connect, the handshake, the write and the read share one
    // allowance. With 2 s, a connect that takes 1.5 s leaves 0.5 s for the rest. The TLS stream
    // works over this same stream and is bound by it too.
    stream.expires_after(timeout);
    if (auto [ec] = co_await stream.async_connect(where, tuple_awaitable); ec) co_return false;
    bool ok = false;
    if (tls) {
        beast::ssl_stream<beast::tcp_stream&> secure(stream, tls->context());
        // A set-up that throws counts as a failed check, so `check` still gets a verdict to
        // record.
        try {
            prepare_upstream_tls(secure.native_handle(), tls->host());
        } catch (const std::exception&) {
            co_return false;
        }
        // This has to come before the handshake, whose first message is what carries an offered
        // session.
        tls->offer_session(secure.native_handle());
        auto [ec] =
            co_await secure.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (ec) co_return false;
        auto asking = ask(secure, path, host);
        ok = co_await std::move(asking);
    } else {
        auto asking = ask(stream, path, host);
        ok = co_await std::move(asking);
    }
    boost::system::error_code ignored;
    // The verdict is already known here, so an error from the shutdown does not change it.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return ok;
}

}  // namespace

// Decides both whether `settle` counts a failure against the server and whether `exchange` may try
// another one. Once any byte of an answer arrived, or when the error names no stage, the answer is
// no. A time-out counts in the connect or the handshake only: one in the "read" stage may just be
// a slow request, so it neither marks the server nor sends the request again.
bool is_server_failure(const ProxyError& error) noexcept {
    using Kind = ProxyError::Kind;
    if (error.answer_started || error.stage.empty()) return false;
    // The TLS handshake is part of connecting: nothing of the request was sent.
    if (error.kind == Kind::timed_out)
        return error.stage == "connect" || error.stage == "handshake";
    return error.kind == Kind::unreachable || error.kind == Kind::tls_certificate ||
           error.kind == Kind::tls_protocol;
}

// One address of the group, with what must outlive a reload: its pool, health, counts and
// latencies. It is held by `shared_ptr`, so an exchange or a check under way keeps its server
// alive after `adopt` has taken it off the list.
struct OriginGroup::Server {
    Server(asio::io_context& ioc, tcp::endpoint e, std::size_t n, const Entry& configured,
           const OriginGroup::Settings& settings)
        : endpoint(e),
          name(name_of(e)),
          tls(configured.tls ? std::make_shared<UpstreamTls>(settings.tls, configured.host)
                             : nullptr),
          pool(ioc, e, settings.pool, std::nullopt, tls),
          entry(n),
          weight(configured.weight),
          health(settings.health) {}

    // Whether an entry asks for this server as it is: the same address, over the same protocol,
    // with the same name to check.
    bool is(const tcp::endpoint& e, const Entry& configured) const {
        // The weight is left out on purpose, since `build` updates it on a kept server. For plain
        // HTTP the configured host is not compared either: renaming an entry that still resolves
        // to the same address keeps the server and its connections.
        if (endpoint != e || configured.tls != (tls != nullptr)) return false;
        return !tls || tls->host() == configured.host;
    }

    const tcp::endpoint endpoint;
    const std::string name;
    // Must stay declared before `pool`: members are built in order of declaration, and the pool's
    // constructor is handed this pointer.
    const std::shared_ptr<UpstreamTls> tls;  // none: plain HTTP
    UpstreamPool pool;
    // Guarded by the group's mutex_: a reload may move the address to another entry.
    std::size_t entry;  // which of the configured servers it comes from
    unsigned weight;
    ServerHealth health;
    Histogram latency;  // atomic: updated outside the mutex
    // Raised by `choose` and lowered by `settle`, so each choice made with `outstanding` set needs
    // exactly one `settle`.
    std::size_t outstanding = 0;
    double position = 0;     // see `ServerLoad`
    bool was_usable = true;  // at the last choice
    std::uint64_t requests = 0;
    std::uint64_t failures = 0;
};

// Blocks the calling thread while it looks the names up, and throws at the first host without an
// address. The result has one element per entry, in the entries' order, which `build` relies on.
OriginGroup::Addresses OriginGroup::resolve(asio::io_context& ioc,
                                            const std::vector<Entry>& entries) {
    Addresses resolved;
    tcp::resolver resolver(ioc);
    for (const auto& entry : entries) {
        boost::system::error_code ec;
        auto results = resolver.resolve(entry.host, std::to_string(entry.port),
                                        tcp::resolver::numeric_service, ec);
        if (ec || results.empty())
            throw std::runtime_error("cannot resolve the upstream host '" + entry.host +
                                     "': " + (ec ? ec.message() : "no address"));
        auto& endpoints = resolved.emplace_back();
        for (const auto& result : results) endpoints.push_back(result.endpoint());
    }
    return resolved;
}

OriginGroup::OriginGroup(asio::io_context& ioc, Settings settings)
    : ioc_(ioc),
      settings_(std::move(settings)),
      strand_(asio::make_strand(ioc)),
      check_timer_(strand_),
      resolve_timer_(strand_) {
    // No lock is needed while nothing else can reach the group. `build` reads `settings_.servers`,
    // so the settings must be in place by now.
    servers_ = build(resolve(ioc, settings_.servers), {});
    // Needs at least one configured server; `resolve` has thrown already if a host had no address.
    first_ = servers_.front()->endpoint;
}

OriginGroup::~OriginGroup() = default;

// Pairs `resolved[entry]` with `settings_.servers[entry]` by index, so both must come from the
// same list. It reuses a current server that still fits, which keeps its open connections, health
// and counts. As it writes to those kept servers, the caller holds `mutex_`, except in the
// constructor.
OriginGroup::ServerList OriginGroup::build(const Addresses& resolved, const ServerList& current) {
    ServerList out;
    for (std::size_t entry = 0; entry < resolved.size(); ++entry) {
        const auto& endpoints = resolved[entry];
        const Entry& configured = settings_.servers[entry];
        const unsigned weight = configured.weight;
        if (endpoints.empty()) {
            // An empty address list means that the lookup failed this time, so the entry keeps the
            // servers it had.
            for (const auto& server : current)
                if (server->entry == entry) out.push_back(server);
            continue;
        }
        for (const auto& endpoint : endpoints) {
            const bool listed = std::any_of(out.begin(), out.end(),
                                            [&](const auto& s) { return s->endpoint == endpoint; });
            if (listed) continue;  // an address that two names or one name twice resolve to
            auto kept = std::find_if(current.begin(), current.end(),
                                     [&](const auto& s) { return s->is(endpoint, configured); });
            if (kept != current.end()) {
                (*kept)->entry = entry;
                (*kept)->weight = weight;
                out.push_back(*kept);
            } else {
                out.push_back(
                    std::make_shared<Server>(ioc_, endpoint, entry, configured, settings_));
            }
        }
    }
    return out;
}

// Puts a new address list to use, unless the settings changed since it was looked up. If the
// resolve loop read its entries at generation 3 and a reload made it 4 during the lookup, the
// result is dropped: its indexes belong to the old list.
void OriginGroup::adopt(const Addresses& resolved, std::uint64_t generation) {
    ServerList gone;
    std::string added;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || generation != generation_) return;
        auto next = build(resolved, servers_);
        const bool checked = !settings_.check_path.empty();
        // Kept servers take the new health settings as well as the added ones.
        for (const auto& server : next) server->health.configure(settings_.health, checked);
        // Servers are compared by identity, not by address. An address that switched to https, or
        // whose https host name changed, is a new object, so it appears among both the added and
        // the removed.
        for (const auto& server : servers_)
            if (std::find(next.begin(), next.end(), server) == next.end()) gone.push_back(server);
        for (const auto& server : next)
            if (std::find(servers_.begin(), servers_.end(), server) == servers_.end())
                added += " " + server->name;
        servers_ = std::move(next);
    }
    // A server that is gone ends what nobody waits for; the rest finish on it.
    std::string removed;
    // Runs with `mutex_` released, so neither the pools' shutdown nor the event hook holds up a
    // `choose`. The servers in `gone` can no longer be chosen, as the list was swapped above.
    for (const auto& server : gone) {
        server->pool.shutdown();
        removed += " " + server->name;
    }
    if (!added.empty()) say("upstream servers added:" + added);
    if (!removed.empty()) say("upstream servers removed:" + removed);
}

// Takes over the servers, the health and check settings and the intervals; the pool and TLS
// settings and the event hook stay as they were at construction. `resolved` must have been made
// from `next.servers`, in the same order.
void OriginGroup::update(Settings next, const Addresses& resolved) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        settings_.servers = std::move(next.servers);
        settings_.health = next.health;
        settings_.check_path = std::move(next.check_path);
        settings_.check_interval = next.check_interval;
        settings_.check_timeout = next.check_timeout;
        settings_.resolve_interval = next.resolve_interval;
        // Raised under the same lock that changes the entries, so whoever reads both together gets
        // a matching pair.
        generation = ++generation_;
    }
    adopt(resolved, generation);
    // Starts a loop that the new settings call for and that is not running, such as the checks
    // after a reload that gave them a path.
    start_loops();
    // A loop waiting out the old interval starts over with the new one.
    asio::post(strand_, [this] {
        check_timer_.cancel();
        resolve_timer_.cancel();
    });
}

// Reads the server list, so the caller holds `mutex_`. `metrics` and `any_healthy` ask it too, so
// what they report follows the same rule as `choose`.
bool OriginGroup::usable(const Server& server, Clock::time_point now) const {
    // One server is tried by every request: there is no other to send them to.
    return servers_.size() == 1 ? server.health.up() : server.health.usable(now);
}

// Picks a server under the lock, moves its position on and returns a shared handle, or null when
// `choose_server` finds none. `excluded` is the server a first attempt failed on. With
// `outstanding` set, the caller owes a `settle`.
std::shared_ptr<OriginGroup::Server> OriginGroup::choose(const Server* excluded, bool outstanding) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    std::vector<ServerLoad> loads;
    loads.reserve(servers_.size());
    std::optional<std::size_t> skip;
    // A server back in use starts level with the others, not with the requests it missed.
    double level = std::numeric_limits<double>::max();
    // The lowest position among servers in use both at the last choice and now. If there is none,
    // `level` stays at the maximum and no position is changed below.
    for (const auto& server : servers_)
        if (server->was_usable && usable(*server, now)) level = std::min(level, server->position);
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        Server& server = *servers_[i];
        const bool ok = usable(server, now);
        // A server that stood at 3 while the others went on to 10 and 11 comes back at 10, instead
        // of being owed seven turns. One that already stands at 12 stays there, because a position
        // never moves back.
        if (ok && !server.was_usable && level != std::numeric_limits<double>::max())
            server.position = std::max(server.position, level);
        server.was_usable = ok;
        // If a reload removed the excluded server meanwhile, no index matches and `skip` stays
        // empty.
        if (&server == excluded) skip = i;
        loads.push_back({server.outstanding, server.weight, server.position, ok});
    }
    const auto chosen = choose_server(loads, skip);
    if (!chosen) return nullptr;
    auto& server = servers_[*chosen];
    if (outstanding) ++server->outstanding;
    // A heavier server moves less per request: weight 4 advances by 0.25 and weight 1 by 1, so
    // after four requests to the one and one to the other, both have moved by 1.
    server->position += 1.0 / server->weight;
    ++server->requests;
    return server;
}

// Ends what `choose` began. An error that is not the server's failure, such as a time-out while
// reading, only gives back the outstanding count and leaves the health as it was.
void OriginGroup::settle(Server& server, const UpstreamResult& result) {
    const auto* error = std::get_if<ProxyError>(&result);
    std::lock_guard lock(mutex_);
    --server.outstanding;
    if (!error) {
        server.health.answered();
    } else if (is_server_failure(*error)) {
        server.health.failed(Clock::now());
        ++server.failures;
    }
}

// Makes at most two attempts, the second on another server and only when the first failed before
// any answer, for an idempotent request without a body. The outcome holds the last result, the
// last server tried and the errors met on the way.
asio::awaitable<OriginGroup::Outcome> OriginGroup::exchange(
    http::request<http::string_body> request, UpstreamPool::Exchange how) {
    Outcome out;
    const bool again = is_idempotent(request.method()) && request.body().empty();
    std::shared_ptr<Server> tried;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto server = choose(tried.get(), true);
        if (!server) {
            // When a second attempt finds no server, `out.result` still holds the first attempt's
            // error, which tells more than this one would.
            if (!tried)
                out.result = ProxyError{ProxyError::Kind::unreachable, "no origin server is up"};
            break;
        }
        // Kept for a second attempt only when there can be one.
        bool several = false;
        {
            std::lock_guard lock(mutex_);
            several = servers_.size() > 1;
        }
        auto sending = again && !tried && several ? request : std::move(request);
        // Built in a named variable: GCC 12 destroys a temporary inside a suspending co_await
        // twice.
        auto exchanging = server->pool.exchange(std::move(sending), how);
        out.server = server->endpoint;
        const auto handed = Clock::now();
        UpstreamResult result;
        try {
            result = co_await std::move(exchanging);
        } catch (...) {
            // Without this the server would seem to have one exchange too many for good. The kind
            // `malformed` is no server failure, so its health is not touched.
            settle(*server, ProxyError{ProxyError::Kind::malformed, "exchange threw"});
            throw;
        }
        settle(*server, result);
        // Only answered exchanges are timed; a quick refusal would otherwise pull the latencies
        // down.
        if (std::holds_alternative<UpstreamResponse>(result))
            server->latency.observe(Clock::now() - handed);
        // An abandoned exchange is one its clients gave up, so it is not listed as a failure of
        // the server.
        const auto* error = std::get_if<ProxyError>(&result);
        if (error && error->kind != ProxyError::Kind::abandoned)
            out.failures.emplace_back(server->endpoint, *error);
        // Worked out before `result` is moved from, since `error` points into it. `!tried` holds
        // on the first attempt only.
        const bool retry = error && again && !tried && is_server_failure(*error);
        out.result = std::move(result);
        if (!retry) break;
        // Holding the handle keeps the first server's object alive, so the pointer given to
        // `choose` cannot come to match a newer server.
        tried = std::move(server);
    }
    co_return out;
}

// Makes one attempt only and records no latency. `where` is a reference written inside the
// coroutine, so it must live until the coroutine has ended; it is left unchanged when no server is
// up.
asio::awaitable<UpgradeResult> OriginGroup::upgrade(http::request<http::string_body> request,
                                                    Clock::time_point deadline,
                                                    UpstreamTimeouts timeouts,
                                                    tcp::endpoint& where) {
    auto server = choose(nullptr, true);
    if (!server) co_return ProxyError{ProxyError::Kind::unreachable, "no origin server is up"};
    where = server->endpoint;
    auto upgrading = server->pool.upgrade(std::move(request), deadline, timeouts);
    UpgradeResult result = co_await std::move(upgrading);
    // `settle` looks only at whether the result holds an error, so an empty response is enough to
    // report success.
    if (const auto* error = std::get_if<ProxyError>(&result))
        settle(*server, UpstreamResult{*error});
    else
        settle(*server, UpstreamResult{UpstreamResponse{}});
    co_return result;
}

// Counts as a turn and a request like any other choice, but not as outstanding, because no
// `settle` follows.
std::optional<tcp::endpoint> OriginGroup::pick() {
    auto server = choose(nullptr, false);
    if (!server) return std::nullopt;
    return server->endpoint;
}

bool OriginGroup::any_healthy() const {
    return any_healthy(Clock::now());
}

// Applies the test of `choose` without its side effects: positions and `was_usable` stay as they
// are.
bool OriginGroup::any_healthy(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return std::any_of(servers_.begin(), servers_.end(),
                       [&](const auto& server) { return usable(*server, now); });
}

// Copies the counts under the lock and builds the text after releasing it, so a scrape holds up
// requests only for the copy. Each row's handle keeps its server's histogram alive if a reload
// removes the server meanwhile.
std::string OriginGroup::metrics() const {
    struct Row {
        std::string name;
        std::uint64_t requests, failures, outstanding;
        bool up;
        std::shared_ptr<const Server> server;  // for its latency, read without the mutex
    };
    std::vector<Row> rows;
    {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (const auto& s : servers_)
            rows.push_back({s->name, s->requests, s->failures, s->outstanding, usable(*s, now), s});
    }
    std::string out;
    auto family = [&](std::string_view name, std::string_view help, std::string_view type,
                      auto value) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
        for (const auto& row : rows)
            out.append(name)
                .append("{server=\"")
                .append(row.name)
                .append("\"} ")
                .append(std::to_string(value(row)))
                .append("\n");
    };
    family("inflight_proxy_origin_requests_total", "Exchanges sent to an origin server.", "counter",
           [](const Row& r) { return r.requests; });
    family("inflight_proxy_origin_failures_total",
           "Exchanges with an origin server that failed before any answer (refused, connect "
           "time-out, reset, a failed TLS handshake).",
           "counter", [](const Row& r) { return r.failures; });
    family("inflight_proxy_origin_up",
           "Whether an origin server takes requests: 1, or 0 while its checks hold it down or a "
           "failure keeps it out of use.",
           "gauge", [](const Row& r) { return r.up ? 1 : 0; });
    family("inflight_proxy_origin_outstanding", "Exchanges under way on an origin server.", "gauge",
           [](const Row& r) { return r.outstanding; });
    // This page is given the prefix once and its families are named without it, unlike the full
    // names written above.
    PrometheusPage page("inflight_proxy_");
    page.family("origin_duration_seconds", "histogram",
                "Time from an exchange's hand-over to an origin server's pool (the wait for a "
                "connection included) to the server's answer head, by server.");
    for (const auto& row : rows)
        row.server->latency.append_to(page, "origin_duration_seconds", label("server", row.name));
    out += page.take();
    return out;
}

// Called with `mutex_` released. `on_event` is not replaced by `update`, so it can be read without
// the lock.
void OriginGroup::say(const std::string& text) const {
    if (settings_.on_event) settings_.on_event(text);
}

// Until this is called, `update` changes the settings and the servers but starts no loop.
void OriginGroup::start() {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    start_loops();
}

// Starts whichever loop is needed and not yet running. The flags are claimed under the lock, so
// two calls at once cannot start the same loop twice; a loop clears its own flag when it ends.
void OriginGroup::start_loops() {
    bool check = false;
    bool resolve = false;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || stopping_) return;
        const bool names = std::any_of(settings_.servers.begin(), settings_.servers.end(),
                                       [](const Entry& e) { return !is_address(e.host); });
        check = !checking_ && !settings_.check_path.empty();
        resolve = !resolving_ && names;
        checking_ = checking_ || check;
        resolving_ = resolving_ || resolve;
    }
    if (check) {
        auto loop = check_loop();
        asio::co_spawn(strand_, std::move(loop), asio::detached);
    }
    if (resolve) {
        auto loop = resolve_loop();
        asio::co_spawn(strand_, std::move(loop), asio::detached);
    }
}

// `stopping_` is set before the timers are cancelled, so a loop woken by the cancel sees it and
// ends. From then on `adopt` takes no new list, so the servers copied here are the final ones.
void OriginGroup::shutdown() {
    ServerList servers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        servers = servers_;
    }
    // The timers are used by the loops on `strand_`, so they are cancelled there as well. This
    // handler and the loops hold a plain `this`: the group must outlive them.
    asio::post(strand_, [this] {
        check_timer_.cancel();
        resolve_timer_.cancel();
    });
    for (const auto& server : servers) server->pool.shutdown();
}

// Takes its arguments by value because it runs detached and may outlast the loop's round that
// started it.
asio::awaitable<void> OriginGroup::check(std::shared_ptr<Server> server, std::string path,
                                         std::chrono::milliseconds timeout) {
    // The Host header carries the address and port, while over TLS the certificate is checked
    // against the configured host held by `server->tls`.
    const std::string host = name_of(server->endpoint);
    auto probing = probe(server->endpoint, path, host, timeout, server->tls);
    const bool ok = co_await std::move(probing);
    bool changed = false;
    bool up = false;
    {
        std::lock_guard lock(mutex_);
        // The checks were turned off meanwhile: their verdict no longer counts.
        if (settings_.check_path.empty()) co_return;
        // Only a change of state is reported, so a server that stays down does not repeat its
        // event at every check.
        changed = server->health.checked(ok);
        up = server->health.up();
    }
    if (changed)
        say("upstream " + server->name + ": " +
            (up ? "back up after its health checks passed"
                : "down: its health check of " + path + " failed"));
}

// Probes at once when started, then again after each interval, which runs from the launch of the
// checks and not from their end. The settings are read anew in each round, so a reload takes
// effect without a new loop.
asio::awaitable<void> OriginGroup::check_loop() {
    for (;;) {
        ServerList servers;
        std::string path;
        std::chrono::milliseconds timeout{};
        std::chrono::milliseconds interval{};
        {
            std::lock_guard lock(mutex_);
            // Ended by a stop, or by a reload that turned the checks off.
            if (stopping_ || settings_.check_path.empty()) {
                // Cleared under the same lock as the test above. A reload that turns the checks on
                // again therefore either finds this loop running and about to see the new path, or
                // finds the flag clear and starts another.
                checking_ = false;
                co_return;
            }
            servers = servers_;
            path = settings_.check_path;
            timeout = settings_.check_timeout;
            interval = settings_.check_interval;
        }
        // Each server on its own, so that one that hangs delays no other's check.
        for (auto& server : servers) {
            auto checking = check(std::move(server), path, timeout);
            asio::co_spawn(strand_, std::move(checking), asio::detached);
        }
        check_timer_.expires_after(interval);
        // Cancelled by a stop, seen above, or by a reload: its servers are checked at once.
        co_await check_timer_.async_wait(tuple_awaitable);
    }
}

// Waits before its first lookup, because the constructor or `update` has just resolved the names.
asio::awaitable<void> OriginGroup::resolve_loop() {
    tcp::resolver resolver(strand_);
    for (;;) {
        std::vector<Entry> entries;
        std::uint64_t generation = 0;
        std::chrono::milliseconds interval{};
        {
            std::lock_guard lock(mutex_);
            const bool names = std::any_of(settings_.servers.begin(), settings_.servers.end(),
                                           [](const Entry& e) { return !is_address(e.host); });
            if (stopping_ || !names) {
                resolving_ = false;
                co_return;
            }
            interval = settings_.resolve_interval;
        }
        resolve_timer_.expires_after(interval);
        // Cancelled by a stop, or by a reload, which has just resolved every name itself.
        if (auto [ec] = co_await resolve_timer_.async_wait(tuple_awaitable); ec) continue;
        {
            // Entries and generation are read together and only after the wait, so `adopt` can
            // tell whether a reload came in during the lookups, which run without the lock.
            std::lock_guard lock(mutex_);
            entries = settings_.servers;
            generation = generation_;
        }
        Addresses resolved;
        for (const auto& entry : entries) {
            // Added before the lookup, so a failed name leaves an empty list in its place.
            // Skipping it would shift the later entries onto the wrong settings in `build`.
            auto& endpoints = resolved.emplace_back();
            auto [ec, results] =
                co_await resolver.async_resolve(entry.host, std::to_string(entry.port),
                                                tcp::resolver::numeric_service, tuple_awaitable);
            // A name that fails to resolve keeps its servers: DNS trouble is no origin's fault.
            if (ec) continue;
            for (const auto& result : results) endpoints.push_back(result.endpoint());
        }
        adopt(resolved, generation);
    }
}

}  // namespace inflight::proxy
