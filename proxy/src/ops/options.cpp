/*
 * Turns the program's arguments into a `Command` and writes the help text. The parser walks the
 * arguments once, left to right, takes each option that needs a value together with the argument
 * after it, and stores the value if it parses within the option's range. The first mistake ends
 * the walk with an error message, so nothing after it is looked at. Both halves lean on `Options`:
 * its defaults are what an option not given keeps and what the help text prints.
 */
#include "ops/options.hpp"

#include <charconv>
#include <limits>
#include <string_view>

namespace inflight::proxy {
namespace {

// Whole decimal numbers only, within [lo, hi]; "12x", "" and "-1" are refused.
template <class N>
std::optional<N> parse_number(std::string_view s, N lo, N hi) {
    N value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // `from_chars` stops at the first character that is no digit, so the test of `end` is what
    // catches `12x`; a number too large for `N`, such as 70000 for a port, is reported in `ec`.
    if (ec != std::errc{} || end != s.data() + s.size() || value < lo || value > hi) return {};
    return value;
}

// HOST:PORT, the host possibly empty for LISTEN (meaning the default) but never for UPSTREAM.
bool parse_endpoint(std::string_view s, std::string& host, std::uint16_t& port) {
    // The last colon splits, so a host may hold colons itself: `[::1]:8080` gives the host
    // `[::1]`, brackets kept, and port 8080.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto p = parse_number<std::uint16_t>(s.substr(colon + 1), 0, 65535);
    if (!p) return false;
    host = std::string(s.substr(0, colon));
    port = *p;
    return true;
}

}  // namespace

std::string usage() {
    // A default-constructed `Options` supplies the numbers, so a changed default shows up in the
    // text without an edit here.
    Options d;
    auto ms = [](std::chrono::milliseconds v) { return std::to_string(v.count()); };
    return "Usage: inflight-proxy --upstream HOST:PORT [options]\n"
           "\n"
           "A reverse proxy that forwards each GET and HEAD to one origin and coalesces\n"
           "concurrent requests for the same target into one upstream request.\n"
           "\n"
           "Options:\n"
           "  --upstream HOST:PORT            the origin (required)\n"
           "  --listen HOST:PORT              where to listen (default " +
           d.listen_host + ":" + std::to_string(d.listen_port) +
           "; port 0 picks a free one)\n"
           "  --threads N                     threads running the server (default: one per "
           "hardware thread)\n"
           "  --upstream-connections N        most connections open to the origin (default " +
           std::to_string(d.upstream_connections) +
           ")\n"
           "  --upstream-timeout MS           one upstream exchange, connect to last byte "
           "(default " +
           ms(d.upstream_timeout) +
           ")\n"
           "  --client-timeout MS             reading a request after its first byte, waiting "
           "for its answer, writing the response (default " +
           ms(d.client_timeout) +
           ")\n"
           "  --idle-timeout MS               a connection with no request yet (default " +
           ms(d.idle_timeout) +
           ")\n"
           "  --max-header-bytes N            request line and headers (default " +
           std::to_string(d.max_header_bytes) +
           "; more gets 431)\n"
           "  --max-body-bytes N              body of a passed-through request (default " +
           std::to_string(d.max_body_bytes) +
           "; more gets 413)\n"
           "  --max-upstream-body-bytes N     body of an upstream answer kept whole (default " +
           std::to_string(d.max_upstream_body_bytes) +
           "; more streams, and a client that far behind is cut)\n"
           "  --no-access-log                 no line per request on stderr\n"
           "  --help                          this text\n"
           "  --version                       the version\n";
}

Command parse_command_line(const std::vector<std::string>& args) {
    Command cmd;
    Options& o = cmd.options;
    // Returns a copy of `cmd`, so the options read before the mistake travel with the error;
    // `kind` has to be looked at before they are used.
    auto fail = [&](std::string message) {
        cmd.kind = Command::Kind::error;
        cmd.error = std::move(message);
        return cmd;
    };
    constexpr auto max_size = std::numeric_limits<std::size_t>::max();
    constexpr std::int64_t max_ms = 24LL * 3600 * 1000;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Answered on the spot with fresh options, but only when reached: in `--threads 0 --help`
        // the bad value is reported first.
        if (name == "--help") return Command{Command::Kind::help, {}, {}};
        if (name == "--version") return Command{Command::Kind::version, {}, {}};
        if (name == "--no-access-log") {
            o.access_log = false;
            continue;
        }
        if (!name.starts_with("--")) return fail("unexpected argument '" + name + "'");
        if (i + 1 == args.size()) return fail(name + " needs a value");
        // The next argument is the value whatever it looks like: `--listen --help` tries `--help`
        // as an endpoint and fails. An option given twice keeps its last value.
        const std::string& value = args[++i];
        auto bad = [&] { return fail("bad value '" + value + "' for " + name); };
        auto size = [&](std::size_t& field, std::size_t lo) {
            auto n = parse_number<std::size_t>(value, lo, max_size);
            if (n) field = *n;
            return n.has_value();
        };
        auto millis = [&](std::chrono::milliseconds& field) {
            // From 1 ms to one day (86,400,000 ms); 0 is refused, so no timeout can be switched
            // off this way.
            auto n = parse_number<std::int64_t>(value, 1, max_ms);
            if (n) field = std::chrono::milliseconds(*n);
            return n.has_value();
        };
        bool ok = false;
        if (name == "--listen") {
            ok = parse_endpoint(value, o.listen_host, o.listen_port);
        } else if (name == "--upstream") {
            // Port 0 asks for a free port when listening but is no port to connect to, so it is
            // refused here.
            ok = parse_endpoint(value, o.upstream_host, o.upstream_port) && o.upstream_port != 0;
        } else if (name == "--threads") {
            auto n = parse_number<unsigned>(value, 1, 1024);
            if ((ok = n.has_value())) o.threads = *n;
        } else if (name == "--upstream-connections") {
            ok = size(o.upstream_connections, 1);
        } else if (name == "--upstream-timeout") {
            ok = millis(o.upstream_timeout);
        } else if (name == "--client-timeout") {
            ok = millis(o.client_timeout);
        } else if (name == "--idle-timeout") {
            ok = millis(o.idle_timeout);
        } else if (name == "--max-header-bytes") {
            // The floor differs by option: at least 64 bytes here, while the two body limits below
            // accept 0.
            ok = size(o.max_header_bytes, 64);
        } else if (name == "--max-body-bytes") {
            ok = size(o.max_body_bytes, 0);
        } else if (name == "--max-upstream-body-bytes") {
            ok = size(o.max_upstream_body_bytes, 0);
        } else {
            return fail("unknown option " + name);
        }
        if (!ok) return bad();
    }
    // An accepted `--upstream` never has an empty host, so an empty one here means the option was
    // not given. The check waits for the end of the loop because options come in any order.
    if (o.upstream_host.empty()) return fail("--upstream HOST:PORT is required");
    return cmd;
}

}  // namespace inflight::proxy
