#include "upstream/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

namespace inflight::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool one_of(std::string_view name, const auto& names) {
    for (std::string_view n : names)
        if (beast::iequals(name, n)) return true;
    return false;
}

// Whether the exchange may be repeated on a new connection: nothing came back at all on a
// connection the origin may have closed while it sat in the pool.
bool is_stale_connection(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == http::error::partial_message;
}

ProxyError classify(const error_code& ec, std::string_view stage) {
    using Kind = ProxyError::Kind;
    Kind kind = Kind::unreachable;
    if (ec == beast::error::timeout) {
        kind = Kind::timed_out;
    } else if (ec == http::error::body_limit || ec == http::error::header_limit ||
               ec == http::error::buffer_overflow) {
        kind = Kind::too_large;
    } else if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
               !is_stale_connection(ec)) {
        kind = Kind::malformed;
    }
    return ProxyError{kind, std::string(stage) + ": " + ec.message()};
}

}  // namespace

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
    }
    return "502 Bad Gateway\n";
}

bool is_kept_header(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kept{
        "Content-Type",  "Content-Length", "Content-Encoding", "Content-Language",
        "Content-Range", "ETag",           "Last-Modified",    "Cache-Control",
        "Expires",       "Vary",           "Location"};
    return one_of(name, kept);
}

bool is_hop_by_hop(std::string_view name) {
    static constexpr std::array<std::string_view, 9> hop{
        "Connection",          "Keep-Alive", "Proxy-Authenticate",
        "Proxy-Authorization", "TE",         "Trailer",
        "Transfer-Encoding",   "Upgrade",    "Proxy-Connection"};
    return one_of(name, hop);
}

/// One keep-alive connection to the origin. Only the exchange holding its slot touches it, on
/// the connection's own strand.
class UpstreamConnection {
public:
    explicit UpstreamConnection(asio::io_context& ioc) : stream_(asio::make_strand(ioc)) {}

    bool served() const noexcept { return served_; }
    bool reusable() const noexcept { return reusable_; }
    auto get_executor() { return stream_.get_executor(); }

    // Connects if needed, writes, reads; yields the error code and the stage it failed at.
    asio::awaitable<std::pair<error_code, std::string_view>> run(
        const tcp::endpoint& origin, const http::request<http::string_body>& request,
        http::response_parser<http::string_body>& parser, std::chrono::milliseconds timeout) {
        reusable_ = false;
        // One deadline for the whole exchange: connect, write and read together.
        stream_.expires_after(timeout);
        if (!stream_.socket().is_open()) {
            auto [ec] = co_await stream_.async_connect(origin, tuple_awaitable);
            if (ec) co_return std::pair{ec, std::string_view("connect")};
            // A request goes out in one write; nothing is gained by holding its tail back.
            error_code ignored;
            stream_.socket().set_option(tcp::no_delay(true), ignored);
        }
        if (auto [ec, n] = co_await http::async_write(stream_, request, tuple_awaitable); ec)
            co_return std::pair{ec, std::string_view("write")};
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, tuple_awaitable);
        if (ec) co_return std::pair{ec, std::string_view("read")};
        stream_.expires_never();
        served_ = true;
        reusable_ = parser.get().keep_alive();
        co_return std::pair{error_code{}, std::string_view{}};
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;  // bytes read past a response stay with the connection
    bool served_ = false;        // has completed an exchange before
    bool reusable_ = false;      // the last exchange left it fit for the next one
};

UpstreamPool::UpstreamPool(asio::io_context& ioc, tcp::endpoint origin, Settings settings)
    : ioc_(ioc),
      origin_(std::move(origin)),
      host_header_(origin_.address().to_string() + ":" + std::to_string(origin_.port())),
      settings_(settings),
      permits_(ioc, settings.max_connections) {
    for (std::size_t i = 0; i < settings.max_connections; ++i) permits_.try_send(error_code{});
}

std::shared_ptr<UpstreamConnection> UpstreamPool::take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
}

void UpstreamPool::put_idle(std::shared_ptr<UpstreamConnection> connection) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
}

UpstreamPool::~UpstreamPool() = default;

asio::awaitable<UpstreamResult> UpstreamPool::exchange(http::request<http::string_body> request,
                                                       bool all_headers,
                                                       std::chrono::milliseconds timeout) {
    request.set(http::field::host, host_header_);
    request.keep_alive(true);
    request.prepare_payload();

    auto [permit_ec] = co_await permits_.async_receive(tuple_awaitable);
    if (permit_ec) co_return ProxyError{ProxyError::Kind::unreachable, "pool closed"};
    std::shared_ptr<UpstreamConnection> slot = take_idle();
    // The permit goes back whatever happens below; the connection only if it is reusable, and
    // before the permit, so that the next exchange finds it.
    struct Release {
        UpstreamPool& pool;
        std::shared_ptr<UpstreamConnection>& slot;
        ~Release() {
            if (slot && slot->reusable()) pool.put_idle(std::move(slot));
            pool.permits_.try_send(error_code{});
        }
    } release{*this, slot};

    const bool head = request.method() == http::verb::head;
    for (int attempt = 0;; ++attempt) {
        const bool reused = slot && slot->served();
        if (!slot || !slot->reusable()) slot = std::make_shared<UpstreamConnection>(ioc_);
        http::response_parser<http::string_body> parser;
        parser.body_limit(settings_.max_body_bytes);
        parser.skip(head);
        auto conn = slot;
        auto [ec, stage] = co_await asio::co_spawn(conn->get_executor(),
                                                   conn->run(origin_, request, parser, timeout),
                                                   asio::use_awaitable);
        if (ec) {
            if (reused && attempt == 0 && is_stale_connection(ec)) {
                slot.reset();
                continue;
            }
            co_return classify(ec, stage);
        }
        auto& message = parser.get();
        UpstreamResponse out;
        out.status = message.result_int();
        for (const auto& field : message) {
            auto name = field.name_string();
            if (all_headers ? !is_hop_by_hop(name) : is_kept_header(name))
                out.headers.emplace_back(std::string(name), std::string(field.value()));
        }
        out.body = std::move(message.body());
        co_return out;
    }
}

}  // namespace inflight::proxy
