#include "ops/options.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <limits>
#include <string_view>

namespace inflight::proxy {
namespace {

// Whole decimal numbers only, within [lo, hi]; "12x", "", "-1" and anything beyond `hi` are
// refused (from_chars reports a number too large for N rather than wrapping).
template <class N>
std::optional<N> parse_number(std::string_view s, N lo, N hi) {
    N value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value < lo || value > hi) return {};
    return value;
}

constexpr std::int64_t kMaxMillis = 24LL * 3600 * 1000;
constexpr unsigned kMaxThreads = 1024;
// More connections to one origin than a local address has ports cannot be opened anyway.
constexpr std::size_t kMaxUpstreamConnections = 65535;
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 32;
constexpr std::size_t kMaxUpstreamBodyBytes = std::size_t{1} << 40;

// A field name: a token (RFC 9110 section 5.6.2).
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// The upstream: `host:port`, or `http://host[:port][/]` (port 80 by default).
std::optional<Endpoint> parse_upstream(std::string_view text, std::string& why) {
    if (text.starts_with("https://")) {
        why = "the proxy speaks plain HTTP to the origin: an https:// upstream is not supported";
        return std::nullopt;
    }
    if (!text.starts_with("http://")) return parse_endpoint(text, {});
    text.remove_prefix(7);
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.find('/') != std::string_view::npos) {
        why = "an upstream with a path is not supported: requests keep their own";
        return std::nullopt;
    }
    // With no port: the scheme's.
    const bool has_port = text.starts_with('[') ? text.find("]:") != std::string_view::npos
                                                : text.find(':') != std::string_view::npos;
    if (!has_port) return parse_endpoint(std::string(text) + ":80", {});
    return parse_endpoint(text, {});
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text, std::string_view default_host) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return {};
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return {};
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return {};
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address needs its brackets, or its last group would read as the port.
        if (host.find(':') != std::string_view::npos) return {};
        if (host.empty()) host = default_host;
    }
    auto number = parse_number<std::uint16_t>(port, 0, 65535);
    if (host.empty() || !number) return {};
    return Endpoint{std::string(host), *number};
}

std::string usage() {
    Options d;
    auto ms = [](std::chrono::milliseconds v) { return std::to_string(v.count()); };
    auto n = [](std::size_t v) { return std::to_string(v); };
    return "Usage: inflight-proxy --upstream HOST:PORT [options]\n"
           "\n"
           "A reverse proxy that forwards each GET and HEAD to one origin and coalesces\n"
           "concurrent requests for the same target into one upstream request.\n"
           "\n"
           "Options take their value as `--name value` or `--name=value`. An address is\n"
           "HOST:PORT, [IPV6]:PORT, or :PORT for " +
           d.listen_host +
           " (loopback: name another host to\n"
           "listen beyond this machine).\n"
           "\n"
           "  --upstream ADDR                 the origin (required): HOST:PORT or "
           "http://HOST[:PORT]\n"
           "  --listen ADDR                   where to listen (default " +
           d.listen_host + ":" + std::to_string(d.listen_port) +
           ";\n"
           "                                  port 0 picks a free one)\n"
           "  --admin-listen ADDR             serve /stats (JSON) and /metrics (Prometheus) "
           "there;\n"
           "                                  off unless given: keep it on loopback\n"
           "  --threads N                     threads running the server, 1 to " +
           std::to_string(kMaxThreads) +
           " (default: one per\n"
           "                                  hardware thread)\n"
           "  --upstream-connections N        most connections open to the origin, 1 to " +
           n(kMaxUpstreamConnections) + " (default " + n(d.upstream_connections) +
           ")\n"
           "  --upstream-timeout MS           one upstream exchange, connect to last byte "
           "(default " +
           ms(d.upstream_timeout) +
           ")\n"
           "  --client-timeout MS             reading a request after its first byte, waiting "
           "for its\n"
           "                                  answer, writing the response (default " +
           ms(d.client_timeout) +
           ")\n"
           "  --idle-timeout MS               a connection with no request yet (default " +
           ms(d.idle_timeout) +
           ")\n"
           "                                  (time-outs: 1 to " +
           std::to_string(kMaxMillis) +
           " ms)\n"
           "  --max-header-bytes N            request line and headers, 64 to " +
           n(kMaxHeaderBytes) + "\n                                  (default " +
           n(d.max_header_bytes) +
           "; more gets 431)\n"
           "  --max-body-bytes N              body of a passed-through request, up to " +
           n(kMaxBodyBytes) + "\n                                  (default " +
           n(d.max_body_bytes) +
           "; more gets 413)\n"
           "  --max-upstream-body-bytes N     body of an upstream response, up to " +
           n(kMaxUpstreamBodyBytes) + "\n                                  (default " +
           n(d.max_upstream_body_bytes) +
           "; more streams, and a client\n"
           "                                  that far behind is cut)\n"
           "  --private-header NAME           a request field that makes a request its "
           "client's own,\n"
           "                                  like Authorization (repeatable)\n"
           "  --public-cookie PATTERN         a cookie that does not make a request private; "
           "`*` matches\n"
           "                                  any run of characters (repeatable); removed "
           "before forwarding\n"
           "  --preserve-host                 forward the client's Host instead of the "
           "upstream's\n"
           "  --self ADDR                     this proxy's address as its peers reach it; "
           "needed with\n"
           "                                  --peer or --peers-dns\n"
           "  --peer ADDR                     another proxy of the fleet (repeatable): each "
           "resource is\n"
           "                                  fetched by one owner among them\n"
           "  --peers-dns NAME:PORT           the fleet's members are the addresses NAME "
           "resolves to\n"
           "  --peers-refresh MS              how often NAME is resolved again (default " +
           ms(d.peers_refresh) +
           ")\n"
           "  --peer-retry-ms MS              a failed peer is out of use this long, doubled "
           "for each\n"
           "                                  failed trial up to 10 s (default " +
           ms(d.peer_retry) +
           ")\n"
           "  --access-log FILE               one line per request, appended to FILE "
           "(default -: stderr);\n"
           "                                  SIGHUP reopens it\n"
           "  --no-access-log                 no access log\n"
           "  --error-log FILE                errors in words (default -: stderr); SIGHUP "
           "reopens it\n"
           "  --help                          this text\n"
           "  --version                       the version\n";
}

Command parse_command_line(const std::vector<std::string>& args) {
    Command cmd;
    Options& o = cmd.options;
    auto fail = [&](std::string message) {
        cmd.kind = Command::Kind::error;
        cmd.error = std::move(message);
        return cmd;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        const bool flag = name == "--help" || name == "--version" || name == "--no-access-log" ||
                          name == "--preserve-host";
        if (flag && inline_value) return fail(name + " takes no value");
        if (name == "--help") return Command{Command::Kind::help, {}, {}};
        if (name == "--version") return Command{Command::Kind::version, {}, {}};
        if (name == "--no-access-log") {
            o.access_log = false;
            continue;
        }
        if (name == "--preserve-host") {
            o.preserve_host = true;
            continue;
        }
        if (!name.starts_with("--")) return fail("unexpected argument '" + name + "'");
        if (!inline_value && i + 1 == args.size()) return fail(name + " needs a value");
        const std::string value = inline_value ? *inline_value : args[++i];
        std::string why;  // what is wrong with the value, when more than "bad value" helps
        auto number = [&](auto& field, auto lo, auto hi) {
            using N = std::remove_reference_t<decltype(field)>;
            auto parsed = parse_number<N>(value, static_cast<N>(lo), static_cast<N>(hi));
            if (parsed)
                field = *parsed;
            else
                why = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            return parsed.has_value();
        };
        auto millis = [&](std::chrono::milliseconds& field) {
            std::int64_t count = 0;
            if (!number(count, 1, kMaxMillis)) return false;
            field = std::chrono::milliseconds(count);
            return true;
        };
        auto endpoint = [&](std::string& host, std::uint16_t& port, std::string_view default_host) {
            auto parsed = parse_endpoint(value, default_host);
            if (parsed)
                host = parsed->host, port = parsed->port;
            else
                why = "an address is HOST:PORT, [IPV6]:PORT or :PORT";
            return parsed.has_value();
        };
        bool ok = false;
        if (name == "--listen") {
            ok = endpoint(o.listen_host, o.listen_port, Options{}.listen_host);
        } else if (name == "--admin-listen") {
            Endpoint admin;
            ok = endpoint(admin.host, admin.port, Options{}.listen_host);
            if (ok) o.admin_listen = admin;
        } else if (name == "--upstream") {
            auto parsed = parse_upstream(value, why);
            ok = parsed && parsed->port != 0;
            if (ok)
                o.upstream_host = parsed->host, o.upstream_port = parsed->port;
            else if (why.empty())
                why = "the upstream is HOST:PORT, [IPV6]:PORT or http://HOST:PORT";
        } else if (name == "--threads") {
            ok = number(o.threads, 1u, kMaxThreads);
        } else if (name == "--upstream-connections") {
            ok = number(o.upstream_connections, std::size_t{1}, kMaxUpstreamConnections);
        } else if (name == "--upstream-timeout") {
            ok = millis(o.upstream_timeout);
        } else if (name == "--client-timeout") {
            ok = millis(o.client_timeout);
        } else if (name == "--idle-timeout") {
            ok = millis(o.idle_timeout);
        } else if (name == "--max-header-bytes") {
            ok = number(o.max_header_bytes, std::size_t{64}, kMaxHeaderBytes);
        } else if (name == "--max-body-bytes") {
            ok = number(o.max_body_bytes, std::size_t{0}, kMaxBodyBytes);
        } else if (name == "--max-upstream-body-bytes") {
            ok = number(o.max_upstream_body_bytes, std::size_t{0}, kMaxUpstreamBodyBytes);
        } else if (name == "--private-header") {
            if ((ok = is_token(value)))
                o.private_headers.push_back(value);
            else
                why = "a field name";
        } else if (name == "--public-cookie") {
            if ((ok = is_token(value)))
                o.public_cookies.push_back(value);
            else
                why = "a cookie name, possibly with *";  // `*` is a token character
        } else if (name == "--self" || name == "--peer") {
            Endpoint peer;
            ok = endpoint(peer.host, peer.port, Options{}.listen_host) && peer.port != 0;
            if (ok && name == "--self") o.self = peer;
            if (ok && name == "--peer") o.peers.push_back(peer);
        } else if (name == "--peers-dns") {
            // A name, not an address: a bracketed or numeric host is accepted as well.
            Endpoint members;
            ok = endpoint(members.host, members.port, "") && members.port != 0;
            if (ok) o.peers_dns = members;
        } else if (name == "--peers-refresh") {
            ok = millis(o.peers_refresh);
        } else if (name == "--peer-retry-ms") {
            ok = millis(o.peer_retry);
        } else if (name == "--access-log") {
            if ((ok = !value.empty())) o.access_log_file = value, o.access_log = true;
        } else if (name == "--error-log") {
            if ((ok = !value.empty())) o.error_log_file = value;
        } else {
            return fail("unknown option " + name);
        }
        if (!ok)
            return fail("bad value '" + value + "' for " + name + (why.empty() ? "" : ": " + why));
    }
    if (o.upstream_host.empty()) return fail("--upstream HOST:PORT is required");
    // Without its own address a proxy cannot tell which member it is, and would forward its own
    // keys to itself.
    if ((!o.peers.empty() || o.peers_dns) && !o.self)
        return fail("--peer and --peers-dns need --self ADDR, this proxy's address among them");
    return cmd;
}

}  // namespace inflight::proxy
