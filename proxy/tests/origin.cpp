// inflight-origin: the test origin behind the proxy. Single-threaded; each request waits without
// blocking the others, and every request is counted per path so that tests and the benchmark can
// read afterwards how many reached the origin. What it answers: kUsage below (`--help`).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Makes an awaited operation hand back its error code in a tuple instead of throwing, so a closed
// connection or a cancelled timer is an ordinary result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr const char* kUsage =
    "Usage: inflight-origin [--port P] [--delay-ms D] [--name NAME]\n"
    "\n"
    "The test origin: listens on 127.0.0.1:P (0 or none: a free port, printed as\n"
    "`origin listening on 127.0.0.1:PORT`), counts every request per path, and answers\n"
    "200 after D ms (or ?delay=MS), echoing what it received. With a name, every answer\n"
    "carries X-Origin-Name: NAME, so that a test can tell which of several origins answered.\n"
    "Besides:\n"
    "  ?gate=NAME              hold the response until GET /.origin/open?gate=NAME (then only\n"
    "                          an explicit ?delay=MS)\n"
    "  ?size=N                 pad the echo with dots to N bytes\n"
    "  ?respond=PROFILE        answer with the headers of PROFILE besides the usual ones:\n"
    "                          private or no-store (Cache-Control), set-cookie (a session\n"
    "                          per request), vary (Vary: User-Agent), many (security, CORS\n"
    "                          and other headers)\n"
    "  /echo-headers...        the echo ends with every request header, one per line\n"
    "  ?split=NAME             send the head and half the body, the rest once gate NAME opens\n"
    "  ?pace=MS                send the answer 64 KiB at a time, MS ms apart\n"
    "  ?bytes=N                a body of N bytes made as it is sent, never held whole: the\n"
    "                          echo's first line, then dots; with ?pace, 64 KiB at a time\n"
    "  /status/NNN...          answer with status NNN\n"
    "  ?header-limit=N         answer 400 with Connection: close when the request's fields\n"
    "                          take more than N bytes, as a server with a smaller limit does\n"
    "  ?close=1                answer with Connection: close, then close\n"
    "  ?vary=NAME              answer with Vary: NAME\n"
    "  ?cookie-until=N         Set-Cookie on the path's first N answers, none after\n"
    "  /malformed...           answer bytes that are not an HTTP response, then close\n"
    "  /drop...                close without answering\n"
    "  GET /.origin/counts     \"COUNT PATH\" lines, then \"#connections N\", \"#open N\" (open\n"
    "                          now), \"#peak_open N\" (most connections open at once) and\n"
    "                          \"#peak_busy N\" (most requests at once)\n"
    "  GET /.origin/open?gate= open a gate: its waiting and later requests are answered\n"
    "SIGINT or SIGTERM stops it.\n";

// A gate comes into being closed, at its first mention by a waiter or by the opener, so opening it
// before any request arrives works too. Once open it stays open.
struct Gate {
    bool open = false;
    std::vector<asio::steady_timer*> waiters;  // timers of the requests held at the gate
};

// All state lives on the one thread that runs the io_context.
struct Origin {
    std::chrono::milliseconds delay{0};
    std::string name;  // X-Origin-Name of every answer, unless empty
    // Keyed by the path without its query: `/a?size=9` and `/a` share one count.
    std::map<std::string, std::uint64_t> counts;
    std::map<std::string, Gate> gates;
    std::uint64_t connections = 0;
    std::uint64_t open = 0;
    std::uint64_t peak_open = 0;
    std::uint64_t busy = 0;  // requests being answered, the /.origin/ pages aside
    std::uint64_t peak_busy = 0;
};

// Yields the value of the first `name=value` pair, as a view into `target` and without
// percent-decoding. An absent parameter, one without `=` and an empty value all give an empty
// view.
std::string_view query_value(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The `=` must follow the name directly, so `delay` does not match `delayed=5`. The size
        // check comes first to keep the index within the pair.
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Reads leading digits: `12ab` gives 12. With no digit at the start, or a number too large for 64
// bits, from_chars leaves `v` untouched and the fallback is returned.
std::uint64_t to_number(std::string_view s, std::uint64_t fallback) {
    std::uint64_t v = fallback;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::string header_or_dash(const http::request<http::string_body>& req, http::field f) {
    auto it = req.find(f);
    return it == req.end() ? "-" : std::string(it->value());
}

// Suspends the request until open_gate cancels its timer. The reference into the map stays good
// meanwhile, because a std::map does not move its entries when others are added.
asio::awaitable<void> wait_at_gate(Origin& origin, const std::string& name) {
    Gate& gate = origin.gates[name];
    if (gate.open) co_return;
    // The timer never expires in practice: cancelling it is the wake-up signal. It lives in this
    // coroutine's frame, and the gate holds only a pointer to it.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    gate.waiters.push_back(&timer);
    co_await timer.async_wait(tuple_awaitable);
}

// cancel() only queues the waiters' completions, so none of them resumes inside this loop, and the
// list is empty before a woken request can end and destroy its timer.
void open_gate(Origin& origin, const std::string& name) {
    Gate& gate = origin.gates[name];
    gate.open = true;
    for (auto* timer : gate.waiters) timer->cancel();
    gate.waiters.clear();
}

// The answer to one request, or none when the connection must end (malformed, drop).
asio::awaitable<bool> answer(Origin& origin, beast::tcp_stream& stream,
                             const http::request<http::string_body>& req) {
    // A view into `req`, which the session keeps alive until this coroutine has finished.
    std::string_view target = req.target();
    std::string path(target.substr(0, target.find('?')));

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    // Follows the client's wish. Later steps may turn it off, and the final value is what tells
    // the session whether to read another request.
    res.keep_alive(req.keep_alive());
    if (!origin.name.empty()) res.set("X-Origin-Name", origin.name);

    if (path == "/.origin/counts") {
        std::string body;
        for (const auto& [p, n] : origin.counts) body += std::to_string(n) + " " + p + "\n";
        body += "#connections " + std::to_string(origin.connections) + "\n";
        // Includes the connection that asks for the counts, since a session counts itself before
        // it reads anything.
        body += "#open " + std::to_string(origin.open) + "\n";
        body += "#peak_open " + std::to_string(origin.peak_open) + "\n";
        body += "#peak_busy " + std::to_string(origin.peak_busy) + "\n";
        res.body() = std::move(body);
    } else if (path == "/.origin/open") {
        open_gate(origin, std::string(query_value(target, "gate")));
        res.body() = "open\n";
    } else {
        // Counted before any wait, so a request still held at a gate already shows in the counts.
        // `n` is a copy: other requests for the path may raise the counter while this one is
        // suspended.
        const std::uint64_t n = ++origin.counts[path];
        origin.peak_busy = std::max(origin.peak_busy, ++origin.busy);
        // Lowers `busy` on every way out of this branch, the early co_returns included. The branch
        // ends before an ordinary answer is written, so `busy` covers the waits and the making of
        // the answer, not its sending.
        struct Done {
            std::uint64_t& busy;
            ~Done() { --busy; }
        } done{origin.busy};
        // Held at a gate, a request waits only for an explicit ?delay= besides.
        std::uint64_t delay = origin.delay.count();
        // Dropping the default delay makes the gate the only wait: with `--delay-ms 50`, `?gate=g`
        // is answered as soon as the gate opens, and `?gate=g&delay=20` 20 ms after that.
        if (auto gate = query_value(target, "gate"); !gate.empty()) {
            const std::string name(gate);
            co_await wait_at_gate(origin, name);
            delay = 0;
        }
        // An explicit `?delay=0` overrides the configured delay and skips the timer.
        if (auto ms = to_number(query_value(target, "delay"), delay); ms > 0) {
            asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(ms));
            co_await timer.async_wait(tuple_awaitable);
        }
        if (path.starts_with("/malformed")) {
            static constexpr std::string_view junk =
                "HTTP/1.1 2x0 NOT\r\nContent-Length: q\r\n\r\n";
            // The result of the write is ignored, since the connection ends either way.
            co_await asio::async_write(stream, asio::buffer(junk), tuple_awaitable);
            co_return false;
        }
        if (path.starts_with("/drop")) co_return false;
        if (path.starts_with("/half-head")) {
            static constexpr std::string_view part = "HTTP/1.1 200 OK\r\nContent-Le";
            co_await asio::async_write(stream, asio::buffer(part), tuple_awaitable);
            // Gives the partial head time to reach the client and be read, because a reset may
            // discard data that the client has not read yet.
            asio::steady_timer pause(stream.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple_awaitable);
            // Closed at once with no linger: a reset, and no end of stream before it.
            boost::system::error_code ignored;
            stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
            stream.socket().close(ignored);
            co_return false;
        }
        // `/status/` is 8 characters long, so `/status/503/x` gives 503, while `/status/abc` has
        // no number and gives 500. Three digits at most keep the value below 1000.
        if (path.starts_with("/status/"))
            res.result(static_cast<unsigned>(to_number(std::string_view(path).substr(8, 3), 500)));
        // Each field counts its name, its value and 4 bytes for the colon, the space and the line
        // end: `Host: a` takes 4 + 1 + 4 = 9. A missing or zero limit turns the check off. The 400
        // replaces a status chosen by the path.
        if (auto limit = to_number(query_value(target, "header-limit"), 0); limit > 0) {
            std::uint64_t bytes = 0;
            for (const auto& field : req)
                bytes += field.name_string().size() + field.value().size() + 4;
            if (bytes > limit) {
                res.result(http::status::bad_request);
                res.keep_alive(false);
            }
        }
        if (query_value(target, "close") == "1") res.keep_alive(false);
        // The tag changes with every counted request for the path: the third one gets `"3"`. A
        // client can thus tell a fresh answer from a repeated one.
        res.set(http::field::etag, "\"" + std::to_string(n) + "\"");
        res.set(http::field::cache_control, "max-age=60");
        res.set(http::field::last_modified, "Tue, 15 Dec 2026 10:00:00 GMT");
        res.set("X-Origin-Private", "not for coalesced clients");
        // The first line, with the method, target and count, is also what `?bytes=` sends ahead of
        // its dots. Of the request's body only the size is echoed.
        res.body() = std::string(req.method_string()) + " " + std::string(target) +
                     " n=" + std::to_string(n) +
                     "\nauthorization=" + header_or_dash(req, http::field::authorization) +
                     "\ncookie=" + header_or_dash(req, http::field::cookie) +
                     "\naccept=" + header_or_dash(req, http::field::accept) +
                     "\nbody=" + std::to_string(req.body().size()) +
                     "\nhost=" + header_or_dash(req, http::field::host) +
                     "\nexpect=" + header_or_dash(req, http::field::expect) + "\n";
        if (path.starts_with("/echo-headers"))
            for (const auto& field : req)
                res.body() +=
                    std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
        const auto profile = query_value(target, "respond");
        // set() replaces a field, so these must come after the default Cache-Control above.
        if (profile == "private") res.set(http::field::cache_control, "private, max-age=60");
        if (profile == "no-store") res.set(http::field::cache_control, "no-store");
        // `n` starts at 1, so without `cookie-until` the comparison with 0 is false. With
        // `?cookie-until=2`, the path's first two requests get a cookie and the third gets none.
        if (profile == "set-cookie" || n <= to_number(query_value(target, "cookie-until"), 0))
            res.set(http::field::set_cookie, "session=" + std::to_string(n));
        if (profile == "vary") res.set(http::field::vary, "User-Agent");
        // Comes after the `vary` profile and so wins over it when both are given.
        if (auto vary = query_value(target, "vary"); !vary.empty())
            res.set(http::field::vary, vary);
        if (profile == "many") {
            res.set("Content-Security-Policy", "default-src 'self'");
            res.set(http::field::strict_transport_security, "max-age=63072000");
            res.set("X-Frame-Options", "DENY");
            res.set(http::field::access_control_allow_origin, "*");
            res.set(http::field::link, "</style.css>; rel=preload");
            res.set(http::field::content_disposition, "inline");
            res.set(http::field::retry_after, "120");
            res.set("X-Custom", "custom value");
            // Only a label here (the body is plain): what matters is that every client sees it.
            res.set(http::field::content_encoding, "gzip");
        }
        // ?size=N pads the echo to N bytes, for answers larger than a socket's buffers.
        if (auto size = to_number(query_value(target, "size"), 0); size > res.body().size())
            res.body().resize(size, '.');
    }
    // Derives Content-Length from the body, so it has to follow the last change to the text above.
    res.prepare_payload();
    if (req.method() == http::verb::head) {
        // The headers of the GET, no body.
        const auto length = res.body().size();
        // The length is taken before the body is cleared and set again afterwards, so that HEAD
        // announces the size a GET would have.
        res.body().clear();
        res.content_length(length);
    }
    const auto split = query_value(target, "split");
    const auto pace = to_number(query_value(target, "pace"), 0);
    // Takes precedence over `?split=`, and replaces the length that `?size=` gave. Paths that
    // begin with `/.` are left out, so the counts and gate pages are sent whole.
    if (auto bytes = to_number(query_value(target, "bytes"), 0); bytes > 0 && path[1] != '.') {
        // Made as it goes: the head, then the body from one piece of dots.
        const std::string first = res.body().substr(0, res.body().find('\n') + 1);
        res.body().clear();
        res.content_length(bytes);
        std::ostringstream text;
        text << res.base();
        // The serialized head ends with its blank line, so the body can follow directly in the
        // same write. A `bytes` smaller than the first line cuts that line: `?bytes=5` sends `GET
        // /` and leaves nothing over.
        std::string piece = text.str() + first.substr(0, bytes);
        std::uint64_t left = bytes - std::min<std::uint64_t>(bytes, first.size());
        static const std::string dots(64 * 1024, '.');
        // With `?bytes=100000` and a first line of 20 bytes, the writes carry the head and 20
        // bytes, then 65536, then 34444. Memory stays at about one piece per request, whatever N
        // is.
        for (;;) {
            auto [ec, written] =
                co_await asio::async_write(stream, asio::buffer(piece), tuple_awaitable);
            if (ec) co_return false;
            // A HEAD stops after the head, although `left` still holds the length announced.
            // Leaving here also avoids a pause after the last piece.
            if (left == 0 || req.method() == http::verb::head) break;
            if (pace) {
                asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(pace));
                co_await timer.async_wait(tuple_awaitable);
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, dots.size()));
            piece.assign(dots, 0, n);
            left -= n;
        }
        co_return res.keep_alive();
    }
    if (split.empty() && pace == 0) {
        co_await http::async_write(stream, res, tuple_awaitable);
        co_return res.keep_alive();
    }
    // Sent in pieces: the head and half the body, then (?split=NAME) the rest once the gate
    // opens; or (?pace=MS) 64 KiB at a time with a pause between.
    std::ostringstream text;
    text << res;
    const std::string whole = std::move(text).str();
    // The offset where the second half of the body starts. With a head of 200 bytes and a body of
    // 101, it is 301 - 50 = 251: the head and 51 bytes go first. For a body of 0 or 1 byte it
    // equals the whole size, so the gate is never waited for.
    const std::size_t half = whole.size() - res.body().size() / 2;
    // Without a pace, a piece of `half` bytes makes exactly two writes for a split answer, since
    // what remains is never longer than the first part.
    const std::size_t piece = pace ? 64 * 1024 : half;
    for (std::size_t at = 0; at < whole.size();) {
        if (at == half && !split.empty()) co_await wait_at_gate(origin, std::string(split));
        std::size_t n = std::min(piece, whole.size() - at);
        // Ends a write exactly at `half`; otherwise paced pieces could step over it and the gate
        // check would not match. With 150000 bytes in all and `half` at 80000, the paced writes
        // are 65536, 14464, 65536 and 4464.
        if (at < half) n = std::min(n, half - at);
        auto [ec, written] =
            co_await asio::async_write(stream, asio::buffer(whole.data() + at, n), tuple_awaitable);
        if (ec) co_return false;
        at += n;
        if (pace && at < whole.size()) {
            asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(pace));
            co_await timer.async_wait(tuple_awaitable);
        }
    }
    co_return res.keep_alive();
}

// Serves one connection, one request at a time: the next is read only after the last was answered.
// It owns the socket, and `origin` must outlive it.
asio::awaitable<void> session(Origin& origin, tcp::socket socket) {
    ++origin.connections;
    origin.peak_open = std::max(origin.peak_open, ++origin.open);
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, because a read may take in the start of the next request along with
    // the current one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
        // Also the normal end: a client that closes between two requests shows up here as an
        // error.
        if (ec) break;
        auto reply = answer(origin, stream, req);
        if (!co_await std::move(reply)) break;
    }
    --origin.open;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(Origin& origin, tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        // The acceptor was closed or cancelled, so no more connections can come. Other errors
        // concern a single attempt, and the loop goes on.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // The socket moves into the session's own frame, so it survives the next turn of this
        // loop. The session runs on the acceptor's executor, hence on the same thread, and needs
        // no lock.
        asio::co_spawn(acceptor.get_executor(), session(origin, std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    // Declared before the io_context and so destroyed after it: requests still suspended at a stop
    // are destroyed with the io_context, and their guards still lower `busy` in here.
    Origin origin;
    // Options come in pairs of name and value, so `--help` is recognised only where a name is
    // expected.
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // The missing value is tested first, so a last argument without a value is reported as
        // such even when the option is unknown.
        if (i + 1 == argc || (name != "--port" && name != "--delay-ms" && name != "--name")) {
            std::fprintf(stderr, "inflight-origin: %s %.*s\n%s",
                         i + 1 == argc ? "a value is missing after" : "unknown option",
                         static_cast<int>(name.size()), name.data(), kUsage);
            return 2;
        }
        const std::string_view value = argv[i + 1];
        if (name == "--port") {
            port = static_cast<std::uint16_t>(to_number(value, 0));
        } else if (name == "--delay-ms") {
            origin.delay = std::chrono::milliseconds(to_number(value, 0));
        } else {
            origin.name = value;
        }
    }
    asio::io_context ioc(1);
    // Opens, binds and listens at once, and throws if the port is taken. Port 0 lets the system
    // choose one.
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Printed once the socket listens, so whoever reads the line can connect straight away. The
    // port comes from the socket, as `port` may be 0.
    std::printf("origin listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
    // Output to a pipe is buffered in blocks, and without the flush a waiting reader would not see
    // the line while the server runs.
    std::fflush(stdout);
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Makes run() return without finishing the requests under way.
    signals.async_wait([&](auto, int) { ioc.stop(); });
    asio::co_spawn(ioc, accept_loop(origin, acceptor), asio::detached);
    ioc.run();
    return 0;
}
