/*
 * Builds the proxy's settings from the command line and an optional TOML file through one table of
 * options, where a row holds a name, the kind of value and a function that checks the value and
 * stores it. The command line is first only collected, because its `--config` names the file and
 * its options mask the file's keys. Then the file's values are applied, then the collected ones,
 * and last the rules between options are checked. A bad value comes back as a message, not an
 * exception.
 */
#include "config/options.hpp"

#include "config/config_file.hpp"
#include "http/hop_by_hop.hpp"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

namespace inflight::proxy {
namespace {

// Whole decimal numbers only, within [lo, hi]; "12x", "", "-1" and anything beyond `hi` are
// refused (from_chars reports a number too large for N rather than wrapping).
template <class N>
std::optional<N> parse_number(std::string_view s, N lo, N hi) {
    // `end` must reach the last character, or "12x" would pass as 12. Blanks and a leading `+` are
    // refused too, as `from_chars` skips neither. For an unsigned N the minus sign itself fails
    // the parse; for a signed one -1 parses and then falls below `lo`, as long as `lo` is not
    // negative.
    N value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value < lo || value > hi) return {};
    return value;
}

// One day, 86,400,000 ms: the ceiling for the durations set in the table below, and the number the
// help prints.
constexpr std::int64_t kMaxMillis = 24LL * 3600 * 1000;
constexpr unsigned kMaxThreads = 1024;
// More connections to one origin than a local address has ports cannot be opened anyway.
constexpr std::size_t kMaxUpstreamConnections = 65535;
constexpr unsigned kMaxWeight = 1000;
constexpr unsigned kMaxChecksInARow = 100;
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// 4 GiB for a request's body, and 1 TiB for an upstream one on the next line. The shifts start
// from `std::size_t{1}` because shifting a 32-bit `int` that far is undefined.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 32;
constexpr std::size_t kMaxUpstreamBodyBytes = std::size_t{1} << 40;
// Bodies need a few blocks each to move at all.
constexpr std::size_t kMinBodyMemory = std::size_t{1} << 20;
// 16 TiB, so the accepted range for the shared body memory runs from 1 MiB to 16 TiB.
constexpr std::size_t kMaxBodyMemory = std::size_t{1} << 44;
// Each tunnel holds two sockets; more than a process has descriptors cannot be open anyway.
constexpr std::size_t kMaxTunnels = 1'000'000;

// A field name: a token (RFC 9110 section 5.6.2).
bool is_token(std::string_view s) {
    // The loop below would let an empty name through, so it is refused first.
    if (s.empty()) return false;
    // Plain ranges keep the test independent of the locale, which `isalnum` would bring in.
    for (char c : s) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// The upstream: `host:port`, `http://host[:port][/]` (port 80 by default), or
// `https://host[:port][/]` (port 443 by default; `tls` is set).
std::optional<Endpoint> parse_upstream(std::string_view text, bool& tls, std::string& why) {
    tls = text.starts_with("https://");
    // A bare address needs its port, and the empty default host makes `parse_endpoint` refuse
    // ":80". `why` stays empty here, and the caller fills in the general message.
    if (!tls && !text.starts_with("http://")) return parse_endpoint(text, {});
    text.remove_prefix(tls ? 8 : 7);
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.find('/') != std::string_view::npos) {
        why = "an upstream with a path is not supported: requests keep their own";
        return std::nullopt;
    }
    // With no port: the scheme's.
    const bool has_port = text.starts_with('[') ? text.find("]:") != std::string_view::npos
                                                : text.find(':') != std::string_view::npos;
    if (!has_port) return parse_endpoint(std::string(text) + (tls ? ":443" : ":80"), {});
    return parse_endpoint(text, {});
}

// One `--upstream`: the origin, then optionally ` weight=N` (the server's share of the requests
// against the others' weights).
std::optional<UpstreamServer> parse_upstream_server(std::string_view text, std::string& why) {
    // Address and weight are split at the first space: "h:80 weight=3" gives "h:80" and
    // "weight=3". Text that begins with a space has an empty address, which is refused further
    // down.
    UpstreamServer server;
    const auto space = text.find(' ');
    std::string_view address = text.substr(0, space);
    if (space != std::string_view::npos) {
        std::string_view rest = text.substr(space + 1);
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        // `parse_number` must use up the rest, so "weight=3 " with a trailing space is refused, as
        // are "weight=0" and "weight=1001". Without a weight part the default in `UpstreamServer`
        // stands.
        auto weight = rest.starts_with("weight=")
                          ? parse_number<unsigned>(rest.substr(7), 1, kMaxWeight)
                          : std::nullopt;
        if (!weight) {
            why = "after the address only weight=N, N from 1 to " + std::to_string(kMaxWeight);
            return std::nullopt;
        }
        server.weight = *weight;
    }
    auto parsed = parse_upstream(address, server.tls, why);
    // `parse_endpoint` accepts port 0, which suits a listener that takes a free port, but no
    // origin can be reached on it. A reason that `parse_upstream` already gave, such as the one
    // for a path, is kept.
    if (!parsed || parsed->port == 0) {
        if (why.empty())
            why =
                "the upstream is HOST:PORT, [IPV6]:PORT, http://HOST[:PORT] or "
                "https://HOST[:PORT]";
        return std::nullopt;
    }
    server.endpoint = *parsed;
    return server;
}

// How an option takes its value: on the command line `--name VALUE` (a flag stands alone), in
// the file `name = VALUE` with VALUE of the matching TOML type.
enum class Takes {
    number,  // a whole number; an integer in the file
    text,    // a string
    flag,    // nothing on the command line; true or false in the file
    list,    // one value per use, repeatable; an array of strings in the file
};

// What applying one value found wrong, when more than "bad value" helps.
using Why = std::string;

// Refuses a value, saying why.
bool refuse(Why& why, std::string reason) {
    why = std::move(reason);
    return false;
}

// One option: its name (the flag without its dashes, and the key in the file), what it takes,
// and how a value sets it, refusing it with a reason.
struct Option {
    std::string_view name;
    Takes takes;
    // A plain function pointer: the rows' lambdas capture nothing and so convert to it, which lets
    // the table be `constexpr`. False means refused; `why` may stay empty, and the message then
    // has only the value and the option's name.
    bool (*apply)(Settings& s, const std::string& value, Why& why);
};

// The field is written only after the whole check, so a refused value leaves it as it was. N is
// deduced from the field and both bounds together, so the bounds must have the field's exact type:
// `1u` for an `unsigned`, `std::size_t{1}` for a `std::size_t`.
template <class N>
bool set_number(N& field, const std::string& value, N lo, N hi, Why& why) {
    if (auto parsed = parse_number<N>(value, lo, hi)) {
        field = *parsed;
        return true;
    }
    why = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
}

// Parses into a plain count, since `parse_number` works on integers, and sets the field only on
// success. The lower bound is 1, so a zero time-out is refused; an option for which zero has a
// meaning parses its own count instead.
bool set_millis(std::chrono::milliseconds& field, const std::string& value, Why& why) {
    std::int64_t count = 0;
    if (!set_number<std::int64_t>(count, value, 1, kMaxMillis, why)) return false;
    field = std::chrono::milliseconds(count);
    return true;
}

// A listening address: `:PORT` means the default host.
std::optional<Endpoint> listen_address(const std::string& value, Why& why) {
    // The default host is read from a fresh `Settings`, not from the one being filled, so `:9000`
    // means the same for each listener whatever `--listen` has set before.
    auto parsed = parse_endpoint(value, Settings{}.listen_host);
    if (!parsed) why = "an address is HOST:PORT, [IPV6]:PORT or :PORT";
    return parsed;
}

// A member of a fleet: an address with a port of its own.
std::optional<Endpoint> member_address(const std::string& value, Why& why) {
    // `:PORT` passes here too and takes the default host. Port 0, which lets a listener take a
    // free port, would tell the peers nothing about where to connect, so it is refused.
    auto parsed = listen_address(value, why);
    if (parsed && parsed->port == 0) {
        why = "a member's port is not 0";
        return std::nullopt;
    }
    return parsed;
}

// Only "true" and "false" arrive: the command line stores "true" for a flag, and the file's value
// has been checked to be a boolean. That leaves nothing to refuse, and the constant result lets a
// row return the call directly.
bool set_flag(bool& field, const std::string& value) {
    field = value == "true";
    return true;
}

// Every option, in the order of `--help`. A new option is a row here, its field in `Settings`,
// its lines in `usage()` and in proxy/contrib/inflight-proxy.toml (a test compares that file with
// `--help`), and, when a running proxy cannot change it, its line in `reloadable_part`.
constexpr Option kOptions[] = {
    {"upstream", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         // Each use appends, so the servers keep the order they were given in, and the same
         // address twice makes two entries. A refused one appends nothing.
         auto server = parse_upstream_server(v, why);
         if (server) s.upstreams.push_back(*server);
         return server.has_value();
     }},
    {"upstream-resolve", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.upstream_resolve, v, why);
     }},
    {"upstream-ca", Takes::text,
     [](Settings& s, const std::string& v, Why&) {
         // Returns false with `why` left empty, so the message ends after "bad value ''" and the
         // option's name.
         if (v.empty()) return false;
         s.upstream_ca = v;
         return true;
     }},
    {"upstream-tls-insecure", Takes::flag,
     [](Settings& s, const std::string& v, Why&) { return set_flag(s.upstream_tls_insecure, v); }},
    {"health-check-path", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         // The path goes into the request line of a check, where a blank would end the target and
         // a line break would end the line. A query is allowed, so `/ping?full=1` passes.
         if (!v.starts_with('/') || v.find_first_of(" \t\r\n") != std::string::npos)
             return refuse(why, "a path starting with /");
         s.health_check_path = v;
         return true;
     }},
    {"health-check-interval", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.health_check_interval, v, why);
     }},
    {"health-check-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.health_check_timeout, v, why);
     }},
    {"health-check-rise", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_number(s.health_check_rise, v, 1u, kMaxChecksInARow, why);
     }},
    {"health-check-fall", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_number(s.health_check_fall, v, 1u, kMaxChecksInARow, why);
     }},
    {"listen", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         auto parsed = listen_address(v, why);
         // Host and port change together, or not at all when the address is refused. Port 0
         // passes.
         if (parsed) s.listen_host = parsed->host, s.listen_port = parsed->port;
         return parsed.has_value();
     }},
    {"tls-listen", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         // The optional itself records whether this listener was asked for; the checks at the end
         // of `parse_command_line` test it against the certificates.
         s.tls_listen = listen_address(v, why);
         return s.tls_listen.has_value();
     }},
    {"tls-cert", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         if (v.empty()) return refuse(why, "a PEM file");
         // The position in the list matters: the n-th certificate belongs to the n-th key. Both
         // lists therefore keep the order given, and their lengths are compared once everything is
         // applied.
         s.tls_cert_files.push_back(v);
         return true;
     }},
    {"tls-key", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         if (v.empty()) return refuse(why, "a PEM file");
         s.tls_key_files.push_back(v);
         return true;
     }},
    {"tls-handshake-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.tls_handshake_timeout, v, why);
     }},
    {"admin-listen", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         s.admin_listen = listen_address(v, why);
         return s.admin_listen.has_value();
     }},
    {"threads", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_number(s.threads, v, 1u, kMaxThreads, why);
     }},
    {"upstream-connections", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_number(s.upstream_connections, v, std::size_t{1}, kMaxUpstreamConnections, why);
     }},
    {"upstream-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // All four phases at once; a phase's own option, wherever it is given, wins.
         std::chrono::milliseconds all{};
         // Parsed into a local first, so that a bad value changes none of the four fields.
         if (!set_millis(all, v, why)) return false;
         s.upstream_connect_timeout = s.upstream_send_timeout = all;
         s.upstream_first_byte_timeout = s.upstream_read_timeout = all;
         return true;
     }},
    {"upstream-connect-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.upstream_connect_timeout, v, why);
     }},
    {"upstream-send-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.upstream_send_timeout, v, why);
     }},
    {"upstream-first-byte-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.upstream_first_byte_timeout, v, why);
     }},
    {"upstream-read-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.upstream_read_timeout, v, why);
     }},
    {"client-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // The wait for the answer, and every phase of the client's side, unless its own
         // option says otherwise.
         if (!set_millis(s.client_timeout, v, why)) return false;
         // The three phases get a copy of the value, not a link to it. This row therefore has to
         // run before the phases' own rows, which `is_alias` and the partitions that use it
         // arrange within each source.
         s.client_header_timeout = s.client_body_timeout = s.client_send_timeout = s.client_timeout;
         return true;
     }},
    {"client-header-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.client_header_timeout, v, why);
     }},
    {"client-body-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.client_body_timeout, v, why);
     }},
    {"client-send-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.client_send_timeout, v, why);
     }},
    {"idle-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.idle_timeout, v, why);
     }},
    {"max-header-bytes", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // Zero is out of range here, whereas the two body limits below accept it.
         return set_number(s.max_header_bytes, v, std::size_t{64}, kMaxHeaderBytes, why);
     }},
    {"max-body-bytes", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_number(s.max_body_bytes, v, std::size_t{0}, kMaxBodyBytes, why);
     }},
    {"max-upstream-body-bytes", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_number(s.max_upstream_body_bytes, v, std::size_t{0}, kMaxUpstreamBodyBytes,
                           why);
     }},
    {"max-body-memory", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // A value outside the range is refused, not moved to the nearest bound, so the user
         // learns that the setting did not take.
         return set_number(s.max_body_memory, v, kMinBodyMemory, kMaxBodyMemory, why);
     }},
    {"max-tunnels", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // Zero is a real setting, which allows no tunnels at all, hence the lower bound.
         return set_number(s.max_tunnels, v, std::size_t{0}, kMaxTunnels, why);
     }},
    {"private-header", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         if (!is_token(v)) return refuse(why, "a field name");
         s.sharing.private_headers.push_back(v);
         return true;
     }},
    {"public-cookie", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         // `*` is a token character.
         if (!is_token(v)) return refuse(why, "a cookie name, possibly with *");
         s.sharing.public_cookies.push_back(v);
         return true;
     }},
    {"preserve-host", Takes::flag,
     [](Settings& s, const std::string& v, Why&) { return set_flag(s.preserve_host, v); }},
    {"trusted-proxy", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         auto block = parse_address_block(v);
         if (!block) return refuse(why, "ADDR or ADDR/BITS, with no address bits set beyond BITS");
         s.trusted_proxies.add(*block);
         return true;
     }},
    {"key-header", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         // A name with `_` never reaches the origin; a hop-by-hop one never either.
         if (!is_token(v) || v.find('_') != std::string::npos || is_fixed_hop_by_hop(v))
             return refuse(why, "an end-to-end field name without `_`");
         s.key_headers.push_back(v);
         return true;
     }},
    {"remember-unshared", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // `set_millis` would refuse 0, which here means that nothing is remembered, so the row
         // parses its own count from 0 upwards. The upper bound stays one day.
         std::int64_t count = 0;
         if (!set_number<std::int64_t>(count, v, 0, kMaxMillis, why)) return false;
         s.remember_unshared = std::chrono::milliseconds(count);
         return true;
     }},
    {"self", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         s.self = member_address(v, why);
         return s.self.has_value();
     }},
    {"peer", Takes::list,
     [](Settings& s, const std::string& v, Why& why) {
         auto peer = member_address(v, why);
         if (peer) s.peers.push_back(*peer);
         return peer.has_value();
     }},
    {"peers-dns", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         // A name, not an address: a bracketed or numeric host is accepted as well.
         auto members = parse_endpoint(v, "");
         // With an empty default host, ":8080" fails for want of a name, and port 0 is refused
         // because no member could be reached on it. The name is not resolved at this point; only
         // its form is checked.
         if (!members || members->port == 0) return refuse(why, "NAME:PORT");
         s.peers_dns = members;
         return true;
     }},
    {"peers-refresh", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.peers_refresh, v, why);
     }},
    {"peer-retry-ms", Takes::number,
     [](Settings& s, const std::string& v, Why& why) { return set_millis(s.peer_retry, v, why); }},
    {"peer-timeout", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         // `peer_timeout` is optional, so the number is parsed into a plain duration first. While
         // it stays unset, the final comparison with the client time-out is skipped.
         std::chrono::milliseconds timeout{};
         if (!set_millis(timeout, v, why)) return false;
         s.peer_timeout = timeout;
         return true;
     }},
    {"peer-check-interval", Takes::number,
     [](Settings& s, const std::string& v, Why& why) {
         return set_millis(s.peer_check_interval, v, why);
     }},
    {"fleet-secret-file", Takes::text,
     [](Settings& s, const std::string& v, Why&) {
         if (v.empty()) return false;
         s.fleet_secret_file = v;
         return true;
     }},
    {"peer-tls", Takes::flag,
     [](Settings& s, const std::string& v, Why&) { return set_flag(s.peer_tls, v); }},
    {"peer-ca", Takes::text,
     [](Settings& s, const std::string& v, Why&) {
         if (v.empty()) return false;
         s.peer_ca = v;
         return true;
     }},
    {"access-log", Takes::text,
     [](Settings& s, const std::string& v, Why&) {
         if (v.empty()) return false;
         // Naming a file also turns the log on, so between this row and `no-access-log` the one
         // applied last decides. With `no-access-log = true` in the file and `--access-log a.log`
         // on the command line, the file is applied first and the log ends up on.
         s.access_log_file = v, s.access_log = true;
         return true;
     }},
    {"no-access-log", Takes::flag,
     [](Settings& s, const std::string& v, Why&) {
         // The sense is inverted: "true" clears the field, while `no-access-log = false` in the
         // file sets it.
         s.access_log = v != "true";
         return true;
     }},
    {"access-log-format", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         // The match is exact, so "JSON" is refused.
         if (v == "combined")
             s.access_log_format = Settings::LogFormat::combined;
         else if (v == "json")
             s.access_log_format = Settings::LogFormat::json;
         else
             return refuse(why, "combined or json");
         return true;
     }},
    {"route-header", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         if (!is_token(v)) return refuse(why, "a field name");
         s.route_header = v;
         return true;
     }},
    {"health-path", Takes::text,
     [](Settings& s, const std::string& v, Why& why) {
         // A path as a request line carries it: no query, no byte a target cannot hold.
         const bool printable = std::all_of(v.begin(), v.end(), [](char c) {
             // Bytes from 0x80 up fail with either kind of `char`: signed, they are negative and
             // not above 0x20; unsigned, they are not below 0x7f. A `?` or `#` would begin a query
             // or a fragment, which are not part of a path.
             return c > 0x20 && c < 0x7f && c != '?' && c != '#';
         });
         // `all_of` is true for an empty string, so it is `starts_with` that refuses an empty
         // path.
         if (!v.starts_with('/') || !printable) return refuse(why, "a path such as /healthz");
         s.health_path = v;
         return true;
     }},
    {"error-log", Takes::text,
     [](Settings& s, const std::string& v, Why&) {
         if (v.empty()) return false;
         s.error_log_file = v;
         return true;
     }},
};

// The pointer leads into the static table, so it stays valid, and two uses of one option yield the
// same pointer, which is how repeats and overrides are recognised. Null means there is no such
// row; `config`, `check-config`, `help` and `version` have none and are handled by name in
// `parse_command_line`.
const Option* find_option(std::string_view name) {
    for (const auto& option : kOptions)
        if (option.name == name) return &option;
    return nullptr;
}

// The TOML type an option's key takes.
FileEntry::Type file_type(Takes takes) {
    // There is no `default`, so a compiler can point out a kind of value that was added without a
    // case. `text` leaves the switch for the return below it, which gives the function a result on
    // each path.
    switch (takes) {
        case Takes::number:
            return FileEntry::Type::integer;
        case Takes::flag:
            return FileEntry::Type::boolean;
        case Takes::list:
            return FileEntry::Type::array;
        case Takes::text:
            break;
    }
    return FileEntry::Type::string;
}

// The wording completes the sentence "'key' takes ..." in `apply_file`, hence the articles.
std::string_view type_name(FileEntry::Type type) {
    switch (type) {
        case FileEntry::Type::integer:
            return "a whole number";
        case FileEntry::Type::boolean:
            return "true or false";
        case FileEntry::Type::array:
            return "an array of strings";
        case FileEntry::Type::string:
            break;
    }
    return "a string";
}

// An option that sets others (`upstream-timeout`, `client-timeout`: every phase of their side),
// applied before them so that a phase's own option wins wherever it stands.
bool is_alias(std::string_view name) {
    // A new option that sets others has to be named here. Left out, it would run in the order
    // given and overwrite a phase set before it: `--upstream-read-timeout 5000 --upstream-timeout
    // 9000` would end with a read time-out of 9000 instead of 5000.
    return name == "upstream-timeout" || name == "client-timeout";
}

// One use of an option on the command line, with its value ("true" for a flag).
struct Given {
    // Points into `kOptions`, and is compared by address to tell whether two uses are of the same
    // option.
    const Option* option;
    std::string value;
};

// Sets what the file says, except the options the command line gives; "" or why not, with the
// line at fault.
std::string apply_file(Settings& s, const std::string& path, const std::string& text,
                       const std::vector<Given>& given) {
    // An error can turn up after earlier entries have been applied, so `s` is complete only when
    // the returned string is empty.
    auto read = read_config_text(text, path);
    if (auto* error = std::get_if<FileError>(&read))
        return path + ":" + std::to_string(error->line) + ": " + error->message;
    // The error case has returned by now, so the variant holds the entries and `get` does not
    // throw. They are moved out to spare a copy of the strings.
    auto entries = std::get<std::vector<FileEntry>>(std::move(read));
    std::stable_partition(entries.begin(), entries.end(),
                          [](const FileEntry& e) { return is_alias(e.key); });
    for (const auto& entry : entries) {
        const std::string where = path + ":" + std::to_string(entry.line) + ": ";
        // `config` is not in the table, so a file that tries to name another file fails here with
        // an unknown key.
        const Option* option = find_option(entry.key);
        if (!option) return where + "unknown key '" + entry.key + "'";
        const auto expected = file_type(option->takes);
        // A single string for a list would be one value too, but an array says "repeatable";
        // `upstream` takes one server as a string too, as it did before it took several.
        const bool one_server = entry.key == "upstream" && entry.type == FileEntry::Type::string;
        // Tested before the override below, so a key of the wrong type is an error even when the
        // command line gives that option. A bad value of the right type is not noticed in that
        // case, as its setter never runs.
        if (entry.type != expected && !one_server)
            return where + "'" + entry.key + "' takes " + std::string(type_name(expected));
        // The comparison is by option, not by value: a single `--peer` on the command line masks
        // the file's whole `peer` array rather than adding to it.
        const bool overridden = std::any_of(given.begin(), given.end(),
                                            [&](const Given& g) { return g.option == option; });
        if (overridden) continue;
        // One turn for a single value, one per element for an array. An empty array has no turn,
        // so `peer = []` is accepted and changes nothing.
        for (const auto& value : entry.values) {
            Why why;
            if (!option->apply(s, value, why))
                return where + "bad value '" + value + "' for " + entry.key +
                       (why.empty() ? "" : ": " + why);
        }
    }
    // Empty means success; the messages above contain at least the colon after the path, so none
    // of them can be mistaken for it.
    return {};
}

}  // namespace

// Takes the smaller of the machine's memory and the cgroup's limit, and returns an eighth of it,
// held between 64 MiB and 1 GiB.
std::size_t default_body_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // `sysconf` returns -1 for what it cannot tell, so both numbers are tested before the cast,
    // which would turn -1 into a huge size. The fallback of 4 GiB leads to 512 MiB below.
    std::size_t memory = pages > 0 && page_size > 0
                             ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                             : std::size_t{1} << 32;
    // A cgroup v2 limit, when the process runs under one ("max" when there is none).
    std::ifstream limit("/sys/fs/cgroup/memory.max");
    std::string text;
    // A missing file makes the read fail and the word "max" fails to parse; either way `memory`
    // stays as it is. Reading with `>>` also drops the closing newline, which `parse_number` would
    // refuse.
    if (limit >> text) {
        if (auto bytes =
                parse_number<std::size_t>(text, 1, std::numeric_limits<std::size_t>::max()))
            memory = std::min(memory, *bytes);
    }
    // With 4 GiB the result is 512 MiB. With 16 GiB an eighth is 2 GiB, cut to 1 GiB, and under a
    // limit of 256 MiB it is 32 MiB, raised to 64 MiB.
    return std::clamp<std::size_t>(memory / 8, std::size_t{64} << 20, std::size_t{1} << 30);
}

// Splits the text at the port's colon and checks both sides; a host name is not resolved. Port 0
// is accepted, and callers that cannot use it refuse it themselves. An empty `default_host` makes
// the host mandatory.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string_view default_host) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // `substr` may start at the very end of the text, so "[::1]" with nothing after it
        // compares "" with ":" and is refused instead of throwing.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return {};
        // For "[::1]:80" `close` is 4, so the host is the 3 characters from position 1, "::1", and
        // the port starts at position 6. The host is kept without its brackets, so code that
        // prints it with a port has to put them back.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address_v6(std::string(host), ec);
        // Brackets may hold an IPv6 address and nothing else, so "[example]:80" and "[]:80" end
        // here.
        if (ec) return {};
    } else {
        // The split is at the last colon, so "::1" becomes the host ":" and the port "1", and the
        // colon left in the host gives it away below.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return {};
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address needs its brackets, or its last group would read as the port.
        if (host.find(':') != std::string_view::npos) return {};
        // Only the form without brackets can reach this with an empty host, as in ":8080"; an
        // empty pair of brackets has already failed.
        if (host.empty()) host = default_host;
    }
    // An empty port, as in "h:", fails the parse, and 65536 does not fit the 16-bit type. Neither
    // wraps round nor becomes a default.
    auto number = parse_number<std::uint16_t>(port, 0, 65535);
    // The host is still empty here when neither the text nor the caller's default named one.
    if (host.empty() || !number) return {};
    // Copies the host, because the views point into the caller's text, which may be a temporary,
    // as when `parse_upstream` adds a port.
    return Endpoint{std::string(host), *number};
}

// Limits come from the constants above and defaults from a fresh `Settings`, so those follow a
// change in the code. Numbers written inside the literals, such as the 1 s and 30 s for a failed
// server, do not, and have to be edited by hand along with the line breaks and the indentation.
std::string usage() {
    Settings d;
    // Prints the bare count of milliseconds, which is the form the option itself takes.
    auto ms = [](std::chrono::milliseconds v) { return std::to_string(v.count()); };
    auto n = [](std::size_t v) { return std::to_string(v); };
    // Adjacent literals are joined by the compiler, while a `+` needs a `std::string` on one of
    // its sides. The text is therefore broken with `+` only around a computed value; a `+`
    // straight between two literals would not compile.
    return "Usage: inflight-proxy --upstream HOST:PORT [--upstream HOST:PORT ...] [options]\n"
           "       inflight-proxy --config FILE [options]\n"
           "\n"
           "A reverse proxy that forwards each GET and HEAD to an origin and coalesces\n"
           "concurrent requests for the same target into one upstream request.\n"
           "\n"
           "Options take their value as `--name value` or `--name=value`. An address is\n"
           "HOST:PORT, [IPV6]:PORT, or :PORT for " +
           d.listen_host +
           " (loopback: name another host to\n"
           "listen beyond this machine). Each option is also a key of the TOML config file,\n"
           "its name without the dashes (`client-timeout = 5000`, `peer = [\"h:8080\"]`,\n"
           "`preserve-host = true`); an option on the command line wins over the file's key.\n"
           "Only the repeatable options may be given twice. SIGHUP reads the file again.\n"
           "\n"
           "  --config FILE                   read the options from FILE (TOML)\n"
           "  --check-config                  check the file and the options, then exit: 0\n"
           "                                  when valid, else 2 and the line at fault\n"
           "  --upstream 'ADDR [weight=N]'    an origin server (required; repeatable): HOST:PORT,"
           "\n"
           "                                  http://HOST[:PORT] or https://HOST[:PORT] (TLS, "
           "port 443\n"
           "                                  by default); a name's every address is a server.\n"
           "                                  Each request goes to the server with the fewest "
           "requests\n"
           "                                  under way for its weight (1 to " +
           std::to_string(kMaxWeight) +
           ", default 1); one that\n"
           "                                  fails to connect or resets before answering is out "
           "of use\n"
           "                                  1 s, doubled per failure in a row up to 30 s, and a "
           "GET or\n"
           "                                  HEAD it failed goes once to another\n"
           "  --upstream-resolve MS           how often upstream names are resolved again "
           "(default " +
           ms(d.upstream_resolve) +
           ")\n"
           "  --upstream-ca FILE              PEM roots an https origin's certificate is checked "
           "against\n"
           "                                  (default: the system's store)\n"
           "  --upstream-tls-insecure         accept any certificate from an https origin: no "
           "check of\n"
           "                                  its issuer or name (warned in the error log)\n"
           "  --health-check-path PATH        GET PATH on every server each interval; a 2xx or "
           "3xx passes\n"
           "                                  (default: no active checks)\n"
           "  --health-check-interval MS      between two checks of a server (default " +
           ms(d.health_check_interval) +
           ")\n"
           "  --health-check-timeout MS       one check, connect to answer (default " +
           ms(d.health_check_timeout) +
           ")\n"
           "  --health-check-rise N           passed checks in a row that bring a server back "
           "(default " +
           std::to_string(d.health_check_rise) +
           ")\n"
           "  --health-check-fall N           failed checks in a row that take it out (default " +
           std::to_string(d.health_check_fall) +
           ")\n"
           "                                  (checks in a row: 1 to " +
           std::to_string(kMaxChecksInARow) +
           ")\n"
           "  --listen ADDR                   where to listen (default " +
           d.listen_host + ":" + std::to_string(d.listen_port) +
           ";\n"
           "                                  port 0 picks a free one)\n"
           "  --tls-listen ADDR               also listen there for TLS (1.2 and 1.3); needs "
           "--tls-cert\n"
           "                                  and --tls-key; off unless given\n"
           "  --tls-cert FILE                 a PEM certificate with its chain (repeatable): the "
           "first is\n"
           "                                  the default, the others are chosen by the name the "
           "client asks\n"
           "                                  for (SNI); SIGHUP reads them again\n"
           "  --tls-key FILE                  the private key of the --tls-cert in the same place "
           "(PEM,\n"
           "                                  no passphrase, readable by its owner only)\n"
           "  --tls-handshake-timeout MS      a TLS handshake from the connection on (default " +
           ms(d.tls_handshake_timeout) +
           ")\n"
           "  --admin-listen ADDR             serve /stats (JSON) and /metrics (Prometheus) "
           "there;\n"
           "                                  off unless given: keep it on loopback\n"
           "  --threads N                     threads running the server, 1 to " +
           std::to_string(kMaxThreads) +
           " (default: one per\n"
           "                                  CPU the process may use)\n"
           "  --upstream-connections N        most connections open to each origin server, 1 to\n"
           "                                  " +
           n(kMaxUpstreamConnections) + " (default " + n(d.upstream_connections) +
           ")\n"
           "  --upstream-connect-timeout MS   connecting to an origin server (default " +
           ms(d.upstream_connect_timeout) +
           ")\n"
           "  --upstream-send-timeout MS      sending it the request (default " +
           ms(d.upstream_send_timeout) +
           ")\n"
           "  --upstream-first-byte-timeout MS  from the request sent to the answer's head "
           "(default " +
           ms(d.upstream_first_byte_timeout) +
           ")\n"
           "  --upstream-read-timeout MS      between two reads of the answer's body (default " +
           ms(d.upstream_read_timeout) +
           ")\n"
           "  --upstream-timeout MS           sets the four above at once; each one's own option "
           "wins\n"
           "  --client-header-timeout MS      reading a request's head after its first byte "
           "(default " +
           ms(d.client_header_timeout) +
           ")\n"
           "  --client-body-timeout MS        between two reads of a request's body (default " +
           ms(d.client_body_timeout) +
           ")\n"
           "  --client-send-timeout MS        each wait for the client to take more of its "
           "answer\n"
           "                                  (default " +
           ms(d.client_send_timeout) +
           ")\n"
           "  --client-timeout MS             a request's wait for its answer (default " +
           ms(d.client_timeout) +
           "); also sets\n"
           "                                  the three above, whose own options win\n"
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
           "  --max-body-memory N             bytes that all answers' bodies hold together, " +
           n(kMinBodyMemory) + " to\n                                  " + n(kMaxBodyMemory) +
           " (default " + n(d.max_body_memory) +
           ": an eighth of this\n"
           "                                  machine's memory, at most 1 GiB); near it the origin "
           "is\n"
           "                                  read at the clients' pace, at it the furthest behind "
           "are\n"
           "                                  cut\n"
           "  --max-tunnels N                 WebSocket tunnels open at once, 0 to " +
           n(kMaxTunnels) + "\n                                  (default " + n(d.max_tunnels) +
           "; more get 503; 0: none)\n"
           "  --private-header NAME           a request field that makes a request its "
           "client's own,\n"
           "                                  like Authorization (repeatable)\n"
           "  --public-cookie PATTERN         a cookie that does not make a request private; "
           "`*` matches\n"
           "                                  any run of characters (repeatable); removed "
           "before forwarding\n"
           "  --preserve-host                 forward the client's Host instead of the "
           "upstream's\n"
           "  --trusted-proxy CIDR            a front end whose X-Forwarded-For, "
           "X-Forwarded-Proto,\n"
           "                                  X-Forwarded-Host and Forwarded are kept "
           "(repeatable; ADDR or\n"
           "                                  ADDR/BITS, IPv4 or IPv6); from anyone else the "
           "proxy sets them\n"
           "  --key-header NAME               a request field the origin answers by without "
           "saying so in\n"
           "                                  Vary: requests that differ in it never share "
           "(repeatable)\n"
           "  --remember-unshared MS          how long a key whose answer could not be shared "
           "sends its\n"
           "                                  requests straight upstream (default " +
           ms(d.remember_unshared) +
           "; 0: never)\n"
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
           "  --peer-retry-ms MS              a failed peer is out of use this long before a "
           "probe, doubled\n"
           "                                  for each failed probe up to the check interval "
           "(default " +
           ms(d.peer_retry) +
           ")\n"
           "  --peer-timeout MS               a forward to a key's owner, and a probe, wait "
           "this long\n"
           "                                  for an answer; the rest of the client time-out is "
           "for the\n"
           "                                  origin (default: half the client time-out)\n"
           "  --peer-check-interval MS        how often each live peer is probed (default " +
           ms(d.peer_check_interval) +
           ")\n"
           "  --fleet-secret-file FILE        a secret the members share (16 to 4096 bytes, a "
           "file only\n"
           "                                  its owner may read): it signs the hop marks; "
           "without it\n"
           "                                  only a member's address may send them\n"
           "  --peer-tls                      speak TLS to the other members, checking their "
           "certificates\n"
           "                                  for their member addresses\n"
           "  --peer-ca FILE                  PEM roots a member's certificate is checked "
           "against\n"
           "                                  (default: the system's store)\n"
           "  --access-log FILE               one line per request, appended to FILE "
           "(default -: stderr);\n"
           "                                  SIGHUP reopens it\n"
           "  --no-access-log                 no access log\n"
           "  --access-log-format FORMAT      combined (the default) or json: one object per "
           "line, with\n"
           "                                  the upstream address, time and status\n"
           "  --route-header NAME             name each answer's route (fetched, joined, ...) "
           "in a\n"
           "                                  response field NAME (off unless given)\n"
           "  --health-path PATH              answer GET and HEAD of exactly PATH on the public "
           "listener\n"
           "                                  with 200, or 503 when not ready; never "
           "forwarded\n"
           "  --error-log FILE                errors in words (default -: stderr); SIGHUP "
           "reopens it\n"
           "  --help                          this text\n"
           "  --version                       the version\n";
}

std::optional<std::string> read_whole_file(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // `errno` is read straight after the failed open, before another call can change it.
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    // Copying from an empty file sets the fail bit of `text`, not of `in`, and that bit is not
    // tested. An empty file thus gives an empty string rather than an error, and as a config file
    // it is valid TOML without keys.
    text << in.rdbuf();
    if (in.bad()) {
        why = "read failed";
        return std::nullopt;
    }
    // Calling `str` on an rvalue moves the buffer out instead of copying the whole text once more.
    return std::move(text).str();
}

// Runs in four steps: collect the arguments, apply the file, apply the collected arguments, check
// the options against one another. The config file is reached only through `read`, so a caller can
// supply the text from elsewhere. Certificate, key and secret files are merely named here, not
// opened.
Command parse_command_line(const std::vector<std::string>& args, const ReadFile& read) {
    Command cmd;
    // Returns a copy of the whole command, so one that failed may carry settings that are half
    // filled. Callers have to look at `kind` before they use them.
    auto fail = [&](std::string message) {
        cmd.kind = Command::Kind::error;
        cmd.error = std::move(message);
        return cmd;
    };
    // The uses are held back instead of being applied at once for two reasons: `--config` may come
    // after them, and the file's values must be applied first, with the keys they replace left
    // out.
    std::vector<Given> given;
    bool check = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Splits at the first `=` only, so `--access-log=a=b` has the value "a=b". `--listen=`
        // yields an empty value, which counts as given and is left for the option's own check to
        // refuse.
        if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (!name.starts_with("--")) return fail("unexpected argument '" + name + "'");
        // The view skips the two dashes that the line above has made sure of. A lone `--` looks up
        // the empty name and ends as an unknown option.
        const Option* option = find_option(std::string_view(name).substr(2));
        const bool flag = name == "--help" || name == "--version" || name == "--check-config" ||
                          (option && option->takes == Takes::flag);
        // On the command line a flag is switched on by being there, so `--preserve-host=false` is
        // an error rather than a way to undo what the file says.
        if (flag && inline_value) return fail(name + " takes no value");
        // Returns at once: the arguments that follow are not looked at and no upstream is
        // required. An error in an earlier argument has already been returned, though, so it wins
        // over the help.
        if (name == "--help") return Command{Command::Kind::help, {}, {}, {}};
        if (name == "--version") return Command{Command::Kind::version, {}, {}, {}};
        if (name == "--check-config") {
            // Only noted here, so that the file and the options still go through all the steps
            // below. Giving it twice does no harm.
            check = true;
            continue;
        }
        // Past this line a null `option` means `--config`. The lines below rely on it: they test
        // the name or the pointer before they read `takes`.
        if (!option && name != "--config") return fail("unknown option " + name);
        const bool once = name == "--config" || option->takes != Takes::list;
        // An empty `config_file` can stand for "not given yet" because an empty value for
        // `--config` is refused below. Other options are looked up among the uses collected so
        // far.
        const bool repeated = name == "--config"
                                  ? !cmd.config_file.empty()
                                  : std::any_of(given.begin(), given.end(),
                                                [&](const Given& g) { return g.option == option; });
        // The last of two values would win silently, and the first was meant too.
        if (once && repeated) return fail(name + " is given twice; it takes one value");
        // Stored as the word the file's boolean is spelled with, so one setter serves both
        // sources.
        if (option && option->takes == Takes::flag) {
            given.push_back({option, "true"});
            continue;
        }
        // Only the end of the arguments counts as a missing value. In `--listen --threads 4` the
        // listener takes "--threads" as its value, and the command then fails on the stray "4" as
        // an unexpected argument.
        if (!inline_value && i + 1 == args.size()) return fail(name + " needs a value");
        // `++i` steps over the value, so that the loop does not read it as the next option.
        std::string value = inline_value ? *inline_value : args[++i];
        if (name == "--config") {
            if (value.empty()) return fail("bad value '' for --config: a file");
            cmd.config_file = std::move(value);
            continue;
        }
        given.push_back({option, std::move(value)});
    }

    Settings& s = cmd.settings;
    if (!cmd.config_file.empty()) {
        std::string why;
        auto text = read(cmd.config_file, why);
        if (!text) return fail("cannot read the config file " + cmd.config_file + ": " + why);
        if (auto error = apply_file(s, cmd.config_file, *text, given); !error.empty())
            return fail(std::move(error));
    }
    // The file skipped what the command line gives, so a list given here replaces the file's.
    std::stable_partition(given.begin(), given.end(),
                          [](const Given& g) { return is_alias(g.option->name); });
    // The collected values are checked only now, so a fault in the config file is reported before
    // a bad value on the command line. Apart from the partition above they run as typed: with
    // `--access-log a.log --no-access-log` the second one decides.
    for (const auto& [option, value] : given) {
        Why why;
        if (!option->apply(s, value, why))
            return fail("bad value '" + value + "' for --" + std::string(option->name) +
                        (why.empty() ? "" : ": " + why));
    }
    // From here on the merged settings are checked, so a pair may come half from the file and half
    // from the command line, such as a certificate from one and its key from the other. The rules
    // run in order, and the first one broken is the one reported.
    if (s.upstreams.empty())
        return fail("--upstream HOST:PORT is required (or `upstream` in the config file)");
    // Each certificate is read with the key in the same place: one missing would pair every
    // later certificate with another's key.
    if (s.tls_cert_files.size() != s.tls_key_files.size())
        return fail(
            "--tls-cert and --tls-key come in pairs: " + std::to_string(s.tls_cert_files.size()) +
            " certificate(s) and " + std::to_string(s.tls_key_files.size()) + " key(s) given");
    // Looking at the certificates alone is enough, because the check above has made sure that
    // there are as many keys.
    if (s.tls_listen && s.tls_cert_files.empty())
        return fail("--tls-listen needs --tls-cert FILE and --tls-key FILE");
    // The reverse case is an error as well, rather than certificates that are quietly left unused
    // because the address for them was forgotten.
    if (!s.tls_listen && !s.tls_cert_files.empty())
        return fail("--tls-cert and --tls-key are for --tls-listen ADDR, which is not given");
    // Without its own address a proxy cannot tell which member it is, and would forward its own
    // keys to itself.
    if ((!s.peers.empty() || s.peers_dns) && !s.self)
        return fail("--peer and --peers-dns need --self ADDR, this proxy's address among them");
    if (!s.fleet_secret_file.empty() && !s.self)
        return fail(
            "--fleet-secret-file is for a fleet: it needs --self and --peer or --peers-dns");
    // A forward that may take all of a client's time leaves none to fetch from the origin when
    // the owner stalls.
    if (s.peer_timeout && *s.peer_timeout >= s.client_timeout)
        return fail(
            "--peer-timeout must be shorter than --client-timeout, to leave time to fetch "
            "from the origin when a peer stalls");
    // Reached only when the rules above have passed, so this kind means a valid configuration. A
    // failed check keeps the error kind, since `fail` has returned before this line.
    if (check) cmd.kind = Command::Kind::check;
    return cmd;
}

}  // namespace inflight::proxy
