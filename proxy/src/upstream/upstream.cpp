#include "upstream/upstream.hpp"

#include "http/hop_by_hop.hpp"
#include "upstream/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

// GCC 12 at -O2 inlines the operator new of Asio's coroutine frames (aligned_alloc, through
// Asio's thread-local cache) into the larger frames of this file, and then calls the frame's
// matching operator delete mismatched with it; they match. Clang and GCC at -O0 and -O1 see
// nothing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Wakes an exchange that waits for a connection: it was granted one, its last client left, or
// the pool is shutting down. Thread-safe; a wake that finds one pending is dropped, since the
// waiter re-reads the state under the pool's lock anyway.
using Wake = asio::experimental::concurrent_channel<void(error_code)>;

// The end of a connection, before any byte of an answer: the origin may have closed it while
// it sat idle, so the request may never have been seen.
bool is_stale_connection(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

ProxyError classify(const error_code& ec, std::string_view stage,
                    const std::optional<std::string>& certificate = std::nullopt) {
    using Kind = ProxyError::Kind;
    Kind kind = Kind::unreachable;
    if (ec == beast::error::timeout) {
        kind = Kind::timed_out;
    } else if (certificate) {
        ProxyError out{Kind::tls_certificate,
                       std::string(stage) + ": the certificate was refused: " + *certificate,
                       stage};
        out.reason = *certificate;
        return out;
    } else if (stage == "handshake") {
        kind = Kind::tls_protocol;
    } else if (ec == http::error::body_limit || ec == http::error::header_limit ||
               ec == http::error::buffer_overflow) {
        kind = Kind::too_large;
    } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        kind = Kind::malformed;
    }
    return ProxyError{kind, std::string(stage) + ": " + ec.message(), stage};
}

// The answer an attempt read, with its end-to-end fields.
UpstreamResponse response_of(UpstreamConnection::Attempt& outcome) {
    auto& head = outcome.head;
    UpstreamResponse out;
    out.status = head.result_int();
    for (const auto& field : head) {
        auto name = field.name_string();
        if (!is_hop_by_hop(head, name))
            out.headers.emplace_back(std::string(name), std::string(field.value()));
    }
    out.length = outcome.length;
    out.closes = head.version() < 11 ? !is_named_in_connection(head, "keep-alive")
                                     : is_named_in_connection(head, "close");
    out.body = std::move(outcome.body);
    return out;
}

// The TLS stream of a connection that switched, owning the connection; none for a clear one.
std::shared_ptr<OriginTlsStream> secure_stream_of(
    const std::shared_ptr<UpstreamConnection>& connection) {
    if (!connection->secure()) return nullptr;
    return std::shared_ptr<OriginTlsStream>(connection, &connection->secure_stream());
}

}  // namespace

bool is_idempotent(http::verb method) noexcept {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_:
            return true;
        default:
            return false;
    }
}

std::string ProxyError::message() const {
    switch (kind) {
        case Kind::unreachable:
            return "502 Bad Gateway: the origin did not answer\n";
        case Kind::timed_out:
            return "504 Gateway Timeout: the origin did not answer in time\n";
        case Kind::malformed:
            return "502 Bad Gateway: the origin's response was malformed\n";
        case Kind::too_large:
            return "502 Bad Gateway: the origin's response was too large\n";
        case Kind::abandoned:
            return "502 Bad Gateway: the request was dropped unsent\n";
        case Kind::tls_certificate:
            return "502 Bad Gateway: the origin's TLS certificate was refused\n";
        case Kind::tls_protocol:
            return "502 Bad Gateway: the TLS handshake with the origin failed\n";
    }
    return "502 Bad Gateway\n";
}

// One exchange from its wait for a connection to its end. Guarded by the pool's mutex.
struct UpstreamPool::Pending {
    explicit Pending(const asio::any_io_executor& executor) : wake(executor, 1) {}
    Wake wake;
    std::shared_ptr<Interest> interest;
    std::list<std::shared_ptr<Pending>>::iterator self;
    std::shared_ptr<UpstreamConnection> connection;  // while an attempt runs
    bool queued = false;                             // in the queue for a connection
    bool granted = false;                            // handed a connection by `release`

    bool wanted() const { return !interest || interest->wanted(); }
};

UpstreamPool::UpstreamPool(asio::io_context&, tcp::endpoint origin, Settings settings,
                           std::optional<asio::ip::address> source,
                           std::shared_ptr<UpstreamTls> tls)
    : origin_(std::move(origin)),
      // An IPv6 address goes in brackets, or its last group would read as the port.
      host_header_((origin_.address().is_v6() ? "[" + origin_.address().to_string() + "]"
                                              : origin_.address().to_string()) +
                   ":" + std::to_string(origin_.port())),
      settings_(settings),
      source_(std::move(source)),
      tls_(std::move(tls)),
      available_(settings.max_connections) {
}

UpstreamPool::~UpstreamPool() = default;

UpstreamPool::Idle& UpstreamPool::idle_of(const void* loop) {
    for (auto& idle : idle_)
        if (idle.loop == loop) return idle;
    return idle_.emplace_back(Idle{loop, {}});
}

std::shared_ptr<UpstreamConnection> UpstreamPool::connection_for(
    const asio::any_io_executor& executor) {
    const void* loop = &asio::query(executor, asio::execution::context);
    std::shared_ptr<UpstreamConnection> elsewhere;
    {
        std::lock_guard lock(mutex_);
        auto& own = idle_of(loop).connections;
        if (!own.empty()) {
            auto connection = std::move(own.back());
            own.pop_back();
            return connection;
        }
        if (open_ < settings_.max_connections) {
            ++open_;
            return std::make_shared<UpstreamConnection>(executor, source_, tls_);
        }
        // Every connection the limit allows is open, and the idle ones are other loops': one
        // of them moves to this loop.
        for (auto& other : idle_) {
            if (other.connections.empty()) continue;
            elsewhere = std::move(other.connections.back());
            other.connections.pop_back();
            break;
        }
    }
    // None idle anywhere: the places and the connections match, so this cannot happen while
    // this exchange holds a place; a fresh connection is counted all the same.
    if (!elsewhere) {
        std::lock_guard lock(mutex_);
        ++open_;
        return std::make_shared<UpstreamConnection>(executor, source_, tls_);
    }
    return std::make_shared<UpstreamConnection>(executor, *elsewhere, origin_.protocol());
}

void UpstreamPool::give_back(std::shared_ptr<UpstreamConnection> connection) {
    std::lock_guard lock(mutex_);
    if (connection->state() == UpstreamConnection::State::idle) {
        auto executor = connection->get_executor();
        idle_of(&asio::query(executor, asio::execution::context))
            .connections.push_back(std::move(connection));
    } else {
        --open_;
    }
}

void UpstreamPool::abandon(Pending& pending) {
    if (pending.queued) {
        pending.wake.try_send(error_code{});
    } else if (stopping_ && pending.connection) {
        // Already upstream: it may finish, except when the proxy is stopping and nobody waits.
        auto connection = pending.connection;
        asio::post(connection->get_executor(), [connection] { connection->close(); });
    }
}

void UpstreamPool::shutdown() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& pending : pending_)
        if (!pending->wanted()) abandon(*pending);
}

void UpstreamPool::release() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        ++available_;
        return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->queued = false;
    next->granted = true;
    next->wake.try_send(error_code{});
}

asio::awaitable<std::optional<ProxyError>> UpstreamPool::acquire(std::shared_ptr<Pending> shared,
                                                                 Clock::time_point deadline) {
    Pending& pending = *shared;
    using Kind = ProxyError::Kind;
    {
        std::lock_guard lock(mutex_);
        if (!pending.wanted()) co_return ProxyError{Kind::abandoned, "nobody waits"};
        if (available_ > 0) {
            --available_;
            co_return std::nullopt;
        }
        pending.queued = true;
        queue_.push_back(std::move(shared));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
        auto group = asio::experimental::make_parallel_group(
            pending.wake.async_receive(asio::deferred), timer.async_wait(asio::deferred));
        auto [order, wake_ec, timer_ec] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        std::lock_guard lock(mutex_);
        if (pending.granted) co_return std::nullopt;
        const bool expired = order[0] == 1 && !timer_ec;
        if (!expired && pending.wanted()) continue;  // a client came back meanwhile
        pending.queued = false;
        auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const auto& p) { return p.get() == &pending; });
        if (it != queue_.end()) queue_.erase(it);
        if (expired) co_return ProxyError{Kind::timed_out, "waiting for a connection"};
        co_return ProxyError{Kind::abandoned, "nobody waits"};
    }
}

asio::awaitable<UpstreamResult> UpstreamPool::exchange(http::request<http::string_body> request,
                                                       Exchange how) {
    // A shared fetch names its Host itself (the client's, with --preserve-host).
    if (request.count(http::field::host) == 0) request.set(http::field::host, host_header_);
    request.keep_alive(true);
    request.prepare_payload();
    // The exchange runs on its caller's loop, and so does the connection it uses.
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(executor);
    pending->interest = how.interest;
    {
        std::lock_guard lock(mutex_);
        pending->self = pending_.insert(pending_.end(), pending);
    }
    if (pending->interest) {
        std::weak_ptr<Pending> weak = pending;
        pending->interest->watch(pending.get(), [this, weak] {
            auto p = weak.lock();
            if (!p) return;
            std::lock_guard lock(mutex_);
            abandon(*p);
        });
    }
    // Whatever way the exchange ends, it leaves the interest and the pool's list.
    struct Leave {
        UpstreamPool& pool;
        Pending& pending;
        ~Leave() {
            if (pending.interest) pending.interest->unwatch(&pending);
            std::lock_guard lock(pool.mutex_);
            pool.pending_.erase(pending.self);
        }
    } leave{*this, *pending};
    // Built in named variables: GCC 12 destroys a temporary inside a suspending co_await twice.
    auto body = run(std::move(request), std::move(how), pending, std::move(executor));
    auto result = co_await std::move(body);
    co_return result;
}

UpstreamPool::Lease::~Lease() {
    if (!pool) return;
    if (connection) pool->give_back(std::move(connection));
    pool->release();
}

asio::awaitable<void> UpstreamPool::read_rest(Lease lease, std::chrono::milliseconds gap) {
    auto connection = lease.connection;
    (void)co_await connection->read_body(gap);
}

asio::awaitable<void> UpstreamPool::read_rest_alone(std::shared_ptr<UpstreamConnection> connection,
                                                    std::chrono::milliseconds gap) {
    (void)co_await connection->read_body(gap);
}

asio::awaitable<UpgradeResult> UpstreamPool::upgrade(http::request<http::string_body> request,
                                                     Clock::time_point deadline,
                                                     UpstreamTimeouts timeouts) {
    if (request.count(http::field::host) == 0) request.set(http::field::host, host_header_);
    request.prepare_payload();
    if (deadline <= Clock::now())
        co_return ProxyError{ProxyError::Kind::timed_out, "no time left to connect"};
    // On the caller's loop, where its socket is taken out after a 101.
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<UpstreamConnection>(executor, source_, tls_);
    struct Switching {
        UpstreamConnection::Attempt attempt;
        std::optional<UpstreamConnection::Switched> switched;
    };
    auto attempt = [](std::shared_ptr<UpstreamConnection> c, const tcp::endpoint& origin,
                      const http::request<http::string_body>& r, std::size_t retain,
                      UpstreamTimeouts within, Clock::time_point until,
                      std::shared_ptr<BodyBudget> budget) -> asio::awaitable<Switching> {
        auto exchanging = c->exchange(origin, r, retain, within, until, budget, true);
        Switching out;
        out.attempt = co_await std::move(exchanging);
        if (!out.attempt.ec && out.attempt.switched) out.switched.emplace(c->take_switched());
        co_return out;
    };
    auto body = attempt(connection, origin_, request, settings_.max_body_bytes, timeouts, deadline,
                        settings_.budget);
    auto attempting =
        asio::co_spawn(connection->get_executor(), std::move(body), asio::use_awaitable);
    Switching outcome = co_await std::move(attempting);
    if (outcome.attempt.ec)
        co_return classify(outcome.attempt.ec, outcome.attempt.stage,
                           connection->refused_certificate());
    if (outcome.switched)
        co_return SwitchedUpstream{
            std::move(outcome.attempt.head), std::move(outcome.switched->socket),
            std::move(outcome.switched->early), secure_stream_of(connection)};
    UpstreamResponse out = response_of(outcome.attempt);
    if (outcome.attempt.more) {
        // Read to its end on the connection's loop, which keeps the connection until then.
        auto rest = read_rest_alone(std::move(connection), timeouts.read);
        asio::co_spawn(executor, std::move(rest), asio::detached);
    }
    co_return out;
}

asio::awaitable<UpstreamResult> UpstreamPool::run(http::request<http::string_body> request,
                                                  Exchange how, std::shared_ptr<Pending> pending,
                                                  asio::any_io_executor executor) {
    const auto timeouts = how.timeouts.value_or(settings_.timeouts);
    const auto waited = std::min(how.deadline, Clock::now() + timeouts.first_byte);
    auto waiting = acquire(pending, waited);
    if (auto refused = co_await std::move(waiting)) co_return std::move(*refused);
    Lease lease(*this, connection_for(executor));
    auto& slot = lease.connection;

    // The last look before anything is sent: a client may have left while this one waited.
    if (!pending->wanted()) co_return ProxyError{ProxyError::Kind::abandoned, "nobody waits"};

    const bool retryable = is_idempotent(request.method()) && request.body().empty();
    for (int attempt = 0;; ++attempt) {
        if (!slot) slot = connection_for(executor);
        if (Clock::now() >= how.deadline)
            co_return ProxyError{ProxyError::Kind::timed_out, "no time left for a retry"};
        {
            std::lock_guard lock(mutex_);
            pending->connection = slot;
            // Stopping, and its last client left while it waited: it ends here.
            if (stopping_ && !pending->wanted())
                co_return ProxyError{ProxyError::Kind::abandoned, "stopping"};
        }
        auto attempt_body = slot->exchange(origin_, request, settings_.max_body_bytes, timeouts,
                                           how.deadline, settings_.budget);
        UpstreamConnection::Attempt outcome = co_await std::move(attempt_body);
        bool closed_by_shutdown = false;
        {
            std::lock_guard lock(mutex_);
            pending->connection.reset();
            closed_by_shutdown = outcome.ec && stopping_ && !pending->wanted();
        }
        // Closed by the shutdown because nobody waited for it: no failure of the origin's.
        if (closed_by_shutdown) co_return ProxyError{ProxyError::Kind::abandoned, "stopping"};
        if (outcome.ec) {
            if (attempt == 0 && retryable && outcome.reused && !outcome.answer_started &&
                is_stale_connection(outcome.ec)) {
                give_back(std::move(slot));  // closed: counted so
                continue;
            }
            auto failure = classify(outcome.ec, outcome.stage, slot->refused_certificate());
            failure.answer_started = outcome.answer_started;
            co_return failure;
        }
        UpstreamResponse out = response_of(outcome);
        if (outcome.more) {
            // The rest of the body streams in on the connection's loop, which keeps the
            // connection and its place in the pool until the body ends; the clients follow it.
            auto rest = read_rest(std::move(lease), timeouts.read);
            asio::co_spawn(executor, std::move(rest), asio::detached);
        }
        co_return out;
    }
}

}  // namespace inflight::proxy
