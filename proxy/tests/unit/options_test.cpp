/*
 * Pins down how a command line and a TOML config file become a Settings, and which changed
 * settings a running proxy may take over. Most tests walk a table: each row's arguments go through
 * parse_command_line, and the Command that comes back is checked by its kind first, then by its
 * settings or its error text. File tests pass a reader function next to the arguments, so the
 * file's text comes from memory and the order of file and command line can be checked. The reload
 * test calls reloadable_part with a running and a loaded Settings instead. The tests share no
 * state beyond small helpers that build arguments.
 */
#include "config/options.hpp"
#include "config/reload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace inflight::proxy {
namespace {

using Args = std::vector<std::string>;

Args with_upstream(Args args) {
    args.insert(args.begin(), {"--upstream", "127.0.0.1:9000"});
    return args;
}

TEST(Options, AcceptedCommandLines) {
    // One accepted line: `holds` looks at the parsed settings and returns false if any part is
    // off, and `what` is the text that tells the rows apart when one fails.
    struct Case {
        Args args;
        std::function<bool(const Settings&)> holds;
        const char* what;
    };
    const Case cases[] = {
        {{"--upstream", "127.0.0.1:9000"},
         [](const Settings& o) {
             // `at(0)` throws on an empty list, so a parser that lost the upstream gives a failed
             // test and not an out-of-range read. A changed default has to be changed here too.
             return o.upstreams.at(0).endpoint.host == "127.0.0.1" &&
                    o.upstreams.at(0).endpoint.port == 9000 && o.listen_host == "127.0.0.1" &&
                    o.listen_port == 8080 && !o.admin_listen && o.access_log &&
                    o.access_log_file == "-" && o.error_log_file == "-" && o.max_tunnels == 1024;
         },
         "defaults"},
        {{"--upstream=127.0.0.1:9000", "--threads=3", "--listen=[::1]:0"},
         [](const Settings& o) {
             // The brackets only separate the address from the port: "[::1]:0" is stored as host
             // "::1" and port 0. Port 0 is accepted for a listener, while --upstream and --self
             // refuse it in the table of refused lines.
             return o.upstreams.at(0).endpoint.port == 9000 && o.threads == 3 &&
                    o.listen_host == "::1" && o.listen_port == 0;
         },
         "--name=value and an IPv6 listener"},
        {with_upstream({"--tls-listen", ":8443", "--tls-cert", "a.pem", "--tls-key", "a.key",
                        "--tls-cert", "b.pem", "--tls-key", "b.key"}),
         [](const Settings& o) {
             // Certificates and keys are kept in two parallel lists, so the order given is what
             // ties them together: index 0 is a.pem with a.key, index 1 is b.pem with b.key.
             // Sorting or deduplicating one list alone would break the pairs.
             return o.tls_listen == Endpoint{"127.0.0.1", 8443} &&
                    o.tls_cert_files == std::vector<std::string>{"a.pem", "b.pem"} &&
                    o.tls_key_files == std::vector<std::string>{"a.key", "b.key"} &&
                    o.tls_handshake_timeout.count() == 10'000;
         },
         "a TLS listener with two certificates, in the order given"},
        {with_upstream({"--listen", ":8081"}),
         [](const Settings& o) { return o.listen_host == "127.0.0.1" && o.listen_port == 8081; },
         ":PORT listens on loopback"},
        {with_upstream({"--listen", "0.0.0.0:80"}),
         [](const Settings& o) { return o.listen_host == "0.0.0.0" && o.listen_port == 80; },
         "any address, when named"},
        {{"--upstream", "http://origin.internal:8000"},
         [](const Settings& o) {
             return o.upstreams.at(0).endpoint.host == "origin.internal" &&
                    o.upstreams.at(0).endpoint.port == 8000;
         },
         "http:// upstream"},
        {{"--upstream", "http://[::1]:8000/"},
         [](const Settings& o) {
             return o.upstreams.at(0).endpoint.host == "::1" &&
                    o.upstreams.at(0).endpoint.port == 8000;
         },
         "http:// upstream, IPv6, trailing slash"},
        {{"--upstream", "http://origin"},
         [](const Settings& o) {
             // The port may be left out only because the scheme supplies it: the same name without
             // a scheme, "origin", is refused as a bad value.
             return o.upstreams.at(0).endpoint.host == "origin" &&
                    o.upstreams.at(0).endpoint.port == 80;
         },
         "http:// upstream, the scheme's port"},
        {{"--upstream", "https://origin", "--upstream", "https://[::1]:8443/ weight=3",
          "--upstream", "http://plain"},
         [](const Settings& o) {
             const auto& u = o.upstreams;
             return u.size() == 3 && u[0].tls && u[0].endpoint.host == "origin" &&
                    u[0].endpoint.port == 443 && u[1].tls && u[1].endpoint.host == "::1" &&
                    u[1].endpoint.port == 8443 && u[1].weight == 3 && !u[2].tls &&
                    u[2].endpoint.port == 80 && o.upstream_ca.empty() && !o.upstream_tls_insecure &&
                    !o.peer_tls;
         },
         "https:// upstreams, the scheme's port, mixed with http; verified by default"},
        {with_upstream({"--upstream-ca", "/etc/ca.pem", "--upstream-tls-insecure", "--peer-tls",
                        "--peer-ca", "/etc/peers.pem"}),
         [](const Settings& o) {
             // The two peer TLS options are accepted here without --self or any peer, unlike
             // --peer and --fleet-secret-file, which are refused outside a fleet.
             return o.upstream_ca == "/etc/ca.pem" && o.upstream_tls_insecure && o.peer_tls &&
                    o.peer_ca == "/etc/peers.pem";
         },
         "the TLS options"},
        {with_upstream({"--access-log-format", "json", "--route-header", "X-Route", "--health-path",
                        "/.inflight/health"}),
         [](const Settings& o) {
             return o.access_log_format == Settings::LogFormat::json &&
                    o.route_header == "X-Route" && o.health_path == "/.inflight/health";
         },
         "the log's format, the route header, the health path"},
        {{"--upstream", "127.0.0.1:9000"},
         [](const Settings& o) {
             return o.access_log_format == Settings::LogFormat::combined &&
                    o.route_header.empty() && o.health_path.empty();
         },
         "no route header and no health path by default"},
        {with_upstream({"--admin-listen", "127.0.0.1:0"}),
         [](const Settings& o) {
             // `admin_listen` is an optional, so each check tests that it is set before reading
             // through it. Port 0 is accepted here as it is for --listen.
             return o.admin_listen && o.admin_listen->host == "127.0.0.1" &&
                    o.admin_listen->port == 0;
         },
         "admin listener"},
        {with_upstream({"--admin-listen=:9100"}),
         [](const Settings& o) { return o.admin_listen && o.admin_listen->host == "127.0.0.1"; },
         "admin listener on the default host"},
        {with_upstream({"--private-header", "X-Api-Key", "--private-header=X-Token",
                        "--public-cookie", "_ga*", "--public-cookie", "consent"}),
         [](const Settings& o) {
             // Each use of a list option appends, in the order given, and the two spellings,
             // "--name value" and "--name=value", feed the same list. The star in "_ga*" is stored
             // as written; matching cookies against it is not the parser's work.
             return o.sharing.private_headers == std::vector<std::string>{"X-Api-Key", "X-Token"} &&
                    o.sharing.public_cookies == std::vector<std::string>{"_ga*", "consent"};
         },
         "repeatable lists"},
        {with_upstream({"--preserve-host", "--access-log", "/var/log/p.log", "--error-log=-"}),
         [](const Settings& o) {
             // A value may be a single dash, so "-" after the equals sign must not be taken for
             // the start of another option.
             return o.preserve_host && o.access_log_file == "/var/log/p.log" &&
                    o.error_log_file == "-";
         },
         "flags and logs"},
        {with_upstream({"--no-access-log"}), [](const Settings& o) { return !o.access_log; },
         "no access log"},
        {with_upstream({"--upstream-connections", "65535", "--max-header-bytes", "64",
                        "--client-timeout", "86400000", "--max-body-bytes", "0"}),
         [](const Settings& o) {
             // Limits are inclusive, so the extreme values themselves must pass: 65535
             // connections, 64 header bytes and 86400000 ms, which is 24 hours. The refused lines
             // try 63 header bytes, one step below. For --max-body-bytes 0 is a valid value, not
             // an error.
             return o.upstream_connections == 65535 && o.max_header_bytes == 64 &&
                    o.client_timeout.count() == 86400000 && o.max_body_bytes == 0;
         },
         "range limits included"},
        {with_upstream({"--max-body-memory", "1048576"}),
         [](const Settings& o) { return o.max_body_memory == 1048576; }, "the least body memory"},
        {with_upstream({}),
         [](const Settings& o) {
             // The default depends on the machine, so no fixed number can be expected. It is
             // compared with default_body_memory() and held between 64 << 20 (67108864 bytes) and
             // 1 << 30 (1073741824 bytes). A value given by hand may go lower, down to 1048576, as
             // the row above shows.
             return o.max_body_memory == default_body_memory() &&
                    o.max_body_memory >= (std::size_t{64} << 20) &&
                    o.max_body_memory <= (std::size_t{1} << 30);
         },
         "body memory from the machine's by default"},
        {with_upstream({"--self", "127.0.0.2:8080", "--peer", "127.0.0.3:8080", "--peer=[::1]:8080",
                        "--peers-dns", "proxies.internal:8080", "--peer-retry-ms", "100"}),
         [](const Settings& o) {
             // Both --peer spellings add to one list, and the size is checked before peers[1] is
             // read.
             return o.self && o.self->host == "127.0.0.2" && o.peers.size() == 2 &&
                    o.peers[1].host == "::1" && o.peers_dns &&
                    o.peers_dns->host == "proxies.internal" && o.peer_retry.count() == 100;
         },
         "a fleet"},
        {with_upstream({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=2001:db8::1",
                        "--key-header", "X-Api-Version", "--key-header=User-Agent"}),
         [](const Settings& s) {
             return s.trusted_proxies.size() == 2 &&
                    s.trusted_proxies.contains(boost::asio::ip::make_address("10.9.9.9")) &&
                    s.trusted_proxies.contains(boost::asio::ip::make_address("2001:db8::1")) &&
                    !s.trusted_proxies.contains(boost::asio::ip::make_address("2001:db8::2")) &&
                    s.key_headers == std::vector<std::string>{"X-Api-Version", "User-Agent"};
         },
         "trusted front ends and key fields, repeatable"},
        {with_upstream({"--remember-unshared", "0"}),
         [](const Settings& s) { return s.remember_unshared.count() == 0; }, "no remembered keys"},
        {with_upstream({"--self", "127.0.0.2:8080", "--peer", "127.0.0.3:8080", "--client-timeout",
                        "2000", "--peer-timeout", "1999", "--peer-check-interval", "250",
                        "--fleet-secret-file", "/run/fleet.key"}),
         [](const Settings& o) {
             // 1999 against a client time-out of 2000 is the closest pair that passes, since the
             // peer's must be strictly shorter; equal values are refused in the next test.
             // `peer_timeout` is an optional so that "not given" can be told from a number, which
             // the next row relies on.
             return o.peer_timeout && o.peer_timeout->count() == 1999 &&
                    o.peer_check_interval.count() == 250 && o.fleet_secret_file == "/run/fleet.key";
         },
         "a fleet's time-outs and secret"},
        {with_upstream({"--self", "127.0.0.2:8080", "--peer", "127.0.0.3:8080"}),
         [](const Settings& o) { return !o.peer_timeout && o.fleet_secret_file.empty(); },
         "a fleet without a secret, its peer time-out from the client's"},
        {with_upstream({"--max-tunnels", "0"}),
         [](const Settings& o) { return o.max_tunnels == 0; }, "no tunnels"},
    };
    // A line that does not parse leaves no settings worth checking, so the assertion ends the
    // whole test at that row and prints the parser's own error. A wrong setting only marks its row
    // as failed, and the rows after it still run.
    for (const auto& c : cases) {
        Command cmd = parse_command_line(c.args);
        ASSERT_EQ(cmd.kind, Command::Kind::run) << c.what << ": " << cmd.error;
        EXPECT_TRUE(c.holds(cmd.settings)) << c.what;
    }
}

TEST(Options, RefusedCommandLinesSayWhy) {
    // `error` is matched as a substring, so a row fixes only the words that matter to the user and
    // the rest of the message may change freely.
    struct Case {
        Args args;
        const char* error;  // part of the message
    };
    // Several rows sit one step outside a limit: 0 for a range from 1, 63 for one from 64, 1048575
    // for one from 1048576, and weights 0 and 1001 around 1 to 1000. 18446744073709551615 is 2^64
    // - 1, which still fits an unsigned 64-bit integer, so the range check must catch it and not
    // only an overflow while reading digits. "-1" must be refused as well and never wrap round to
    // a huge count.
    const Case cases[] = {
        {{}, "--upstream HOST:PORT is required"},
        {with_upstream({"--upstream-connections", "18446744073709551615"}),
         "bad value '18446744073709551615' for --upstream-connections: a whole number from 1 to "
         "65535"},
        {with_upstream({"--upstream-connections", "0"}), "from 1 to 65535"},
        {with_upstream({"--threads", "x"}), "bad value 'x' for --threads"},
        {with_upstream({"--threads", "-1"}), "bad value '-1'"},
        {with_upstream({"--client-timeout", "0"}), "from 1 to 86400000"},
        {with_upstream({"--max-header-bytes", "63"}), "from 64 to"},
        {with_upstream({"--max-header-bytes", "12k"}), "bad value '12k'"},
        {with_upstream({"--max-body-memory", "1048575"}), "from 1048576 to"},
        {with_upstream({"--max-tunnels", "-1"}), "bad value '-1' for --max-tunnels"},
        {{"--upstream", "https://origin/app"}, "with a path is not supported"},
        {with_upstream({"--upstream-ca="}), "bad value '' for --upstream-ca"},
        {with_upstream({"--upstream-tls-insecure=yes"}), "--upstream-tls-insecure takes no value"},
        {{"--upstream", "http://origin:80/app"}, "with a path is not supported"},
        {{"--upstream", "origin"}, "bad value 'origin' for --upstream"},
        {{"--upstream", "127.0.0.1:0"}, "bad value '127.0.0.1:0'"},
        {{"--upstream", ":80"}, "bad value ':80' for --upstream"},
        {with_upstream({"--listen", "::1:8080"}), "[IPV6]:PORT"},
        {with_upstream({"--listen", "[::1:8080"}), "bad value"},
        {with_upstream({"--listen", "[not-v6]:8080"}), "bad value"},
        {with_upstream({"--listen", "127.0.0.1:65536"}), "bad value"},
        {with_upstream({"--listen"}), "--listen needs a value"},
        {with_upstream({"--tls-listen", ":8443", "--tls-cert", "a.pem"}),
         "--tls-cert and --tls-key come in pairs: 1 certificate(s) and 0 key(s)"},
        {with_upstream({"--tls-listen", ":8443", "--tls-key", "a.key"}),
         "--tls-cert and --tls-key come in pairs: 0 certificate(s) and 1 key(s)"},
        {with_upstream({"--tls-listen", ":8443"}), "--tls-listen needs --tls-cert FILE"},
        {with_upstream({"--tls-cert", "a.pem", "--tls-key", "a.key"}),
         "are for --tls-listen ADDR, which is not given"},
        {with_upstream({"--tls-listen", ":8443", "--tls-listen", ":8444"}),
         "--tls-listen is given twice"},
        {with_upstream({"--tls-listen", ":8443", "--tls-cert", "a.pem", "--tls-key", "a.key",
                        "--tls-handshake-timeout", "0"}),
         "for --tls-handshake-timeout: a whole number from 1"},
        {with_upstream({"--private-header", "Bad Name"}), "a field name"},
        {with_upstream({"--public-cookie", "a;b"}), "a cookie name"},
        {with_upstream({"--access-log="}), "bad value '' for --access-log"},
        {with_upstream({"--access-log-format", "xml"}),
         "for --access-log-format: combined or json"},
        {with_upstream({"--route-header", "X Route"}), "for --route-header: a field name"},
        {with_upstream({"--health-path", "healthz"}), "for --health-path: a path"},
        {with_upstream({"--health-path", "/h?probe=1"}), "for --health-path: a path"},
        {with_upstream({"--health-path", "/h z"}), "for --health-path: a path"},
        {with_upstream({"--preserve-host=yes"}), "--preserve-host takes no value"},
        {with_upstream({"--peer", "127.0.0.3:8080"}), "need --self ADDR"},
        {with_upstream({"--fleet-secret-file", "/run/fleet.key"}), "is for a fleet"},
        {with_upstream({"--self", "127.0.0.2:1", "--peer", "127.0.0.3:1", "--peer-timeout", "10000",
                        "--client-timeout", "10000"}),
         "--peer-timeout must be shorter than --client-timeout"},
        {with_upstream({"--self", "127.0.0.2:1", "--peer-check-interval", "0"}),
         "a whole number from 1"},
        {with_upstream({"--self", "127.0.0.2:0"}), "bad value '127.0.0.2:0' for --self"},
        {with_upstream({"--peers-dns", "proxies.internal"}), "bad value"},
        {with_upstream({"--trusted-proxy", "10.0.0.1/8"}), "no address bits set beyond BITS"},
        {with_upstream({"--trusted-proxy", "proxy.internal"}), "bad value"},
        {with_upstream({"--key-header", "X_Api"}), "an end-to-end field name without `_`"},
        {with_upstream({"--key-header", "Connection"}), "an end-to-end field name"},
        {with_upstream({"--key-header", "A B"}), "an end-to-end field name"},
        {with_upstream({"--remember-unshared", "-1"}), "from 0 to 86400000"},
        {with_upstream({"--bogus", "1"}), "unknown option --bogus"},
        {with_upstream({"--bogus=1"}), "unknown option --bogus"},
        {with_upstream({"stray"}), "unexpected argument 'stray'"},
        // A single-valued option given twice: the first would be lost without a word.
        {with_upstream({"--threads", "2", "--threads", "3"}),
         "--threads is given twice; it takes one value"},
        {{"--upstream", "127.0.0.1:9000 weight=0"}, "only weight=N, N from 1 to 1000"},
        {{"--upstream", "127.0.0.1:9000 weight=1001"}, "only weight=N"},
        {{"--upstream", "127.0.0.1:9000 heavy"}, "only weight=N"},
        {{"--upstream", "127.0.0.1 weight=2"}, "bad value"},
        {with_upstream({"--health-check-path", "healthz"}), "a path starting with /"},
        {with_upstream({"--health-check-rise", "0"}), "a whole number from 1 to 100"},
        {with_upstream({"--upstream-read-timeout", "0"}), "a whole number from 1"},
        {with_upstream({"--listen", ":8081", "--listen=:8082"}), "--listen is given twice"},
        {with_upstream({"--preserve-host", "--preserve-host"}), "--preserve-host is given twice"},
        {with_upstream({"--config", "a.toml", "--config", "b.toml"}), "--config is given twice"},
        {with_upstream({"--config"}), "--config needs a value"},
        {with_upstream({"--check-config=yes"}), "--check-config takes no value"},
    };
    // Both checks are non-fatal, so one run reports every row whose kind or wording is off.
    for (const auto& c : cases) {
        Command cmd = parse_command_line(c.args);
        EXPECT_EQ(cmd.kind, Command::Kind::error) << c.error;
        EXPECT_NE(cmd.error.find(c.error), std::string::npos) << cmd.error;
    }
}

// A config file, as the test's reader returns it for `--config proxy.toml`.
Command with_file(const std::string& text, Args args = {}) {
    // --config goes in front and the row's own arguments follow it. The tests that the command
    // line wins therefore have the flag after the file's name, as a user would mostly type it.
    args.insert(args.begin(), {"--config", "proxy.toml"});
    // The parser gets this function in place of a disk read: it returns the file's text, or an
    // empty optional with the reason written to `why`. `text` is captured by reference, which
    // holds because it outlives the call the reader is passed to.
    return parse_command_line(args, [&text](const std::string& path, std::string& why) {
        // Both returns name std::optional<std::string> in full, because the lambda's return type
        // is deduced and the two must agree; a plain std::nullopt below would not compile.
        if (path == "proxy.toml") return std::optional<std::string>(text);
        why = "No such file or directory";
        return std::optional<std::string>();
    });
}

TEST(ConfigFile, EveryOptionHasItsKeyAndTheCommandLineWins) {
    struct Case {
        // `file` is the TOML text and `args` what the command line adds to it; an empty `args`
        // leaves the file as the only source besides the defaults.
        std::string file;
        Args args;
        std::function<bool(const Settings&)> holds;
        const char* what;
    };
    // The access log rows turn on order. --access-log and no-access-log act on the same
    // `access_log` switch, so the last one to be applied decides. Within a file that is the later
    // line, and the command line counts as later than the file: "no-access-log = true" followed by
    // --access-log b.log ends with the log on and written to b.log.
    const Case cases[] = {
        {"upstream = 'http://origin:8000'\n",
         {},
         [](const Settings& o) {
             // One server may be written as a bare string although the setting is a list. Not
             // every list allows that: private-header as a bare string is refused in the next
             // test.
             return o.upstreams.at(0).endpoint.host == "origin" &&
                    o.upstreams.at(0).endpoint.port == 8000 && o.listen_port == 8080 &&
                    o.client_timeout.count() == 60'000;
         },
         "the upstream from the file, the rest defaults"},
        {R"(
# every key, with a value other than its default
upstream = ["127.0.0.1:9000", "127.0.0.2:9000 weight=2"]
upstream-resolve = 1000
health-check-path = "/healthz"
health-check-interval = 1500
health-check-timeout = 500
health-check-rise = 4
health-check-fall = 5
listen = "0.0.0.0:80"
admin-listen = ":9100"
threads = 3
upstream-connections = 10
upstream-timeout = 60000
upstream-connect-timeout = 3000
upstream-send-timeout = 6000
upstream-first-byte-timeout = 7000
upstream-read-timeout = 8000
client-timeout = 20000
idle-timeout = 5000
max-header-bytes = 16384
max-body-bytes = 0
max-upstream-body-bytes = 1048576
private-header = ["X-Api-Key", "X-Token"]
public-cookie = ["_ga*"]
preserve-host = true
self = "10.0.0.1:8080"
peer = ["10.0.0.2:8080", "[::1]:8080"]
peers-dns = "proxies.internal:8080"
peers-refresh = 1000
peer-retry-ms = 100
access-log = "/var/log/p/access.log"
no-access-log = false
error-log = "/var/log/p/error.log"
)",
         {},
         [](const Settings& o) {
             // The four upstream phases get different numbers (3000, 6000, 7000, 8000), so two
             // keys swapped by mistake would show. They also stand after upstream-timeout = 60000
             // and must win over it. "no-access-log = false" comes after access-log in the file
             // and must not turn the log off.
             return o.upstreams.at(0).endpoint.port == 9000 && o.listen_host == "0.0.0.0" &&
                    o.listen_port == 80 && o.admin_listen && o.admin_listen->port == 9100 &&
                    o.threads == 3 && o.upstream_connections == 10 && o.upstreams.size() == 2 &&
                    o.upstreams[1].weight == 2 && o.upstream_resolve.count() == 1000 &&
                    o.health_check_path == "/healthz" && o.health_check_interval.count() == 1500 &&
                    o.health_check_timeout.count() == 500 && o.health_check_rise == 4 &&
                    o.health_check_fall == 5 && o.upstream_connect_timeout.count() == 3000 &&
                    o.upstream_send_timeout.count() == 6000 &&
                    o.upstream_first_byte_timeout.count() == 7000 &&
                    o.upstream_read_timeout.count() == 8000 && o.client_timeout.count() == 20000 &&
                    o.idle_timeout.count() == 5000 && o.max_header_bytes == 16384 &&
                    o.max_body_bytes == 0 && o.max_upstream_body_bytes == 1048576 &&
                    o.sharing.private_headers == std::vector<std::string>{"X-Api-Key", "X-Token"} &&
                    o.sharing.public_cookies == std::vector<std::string>{"_ga*"} &&
                    o.preserve_host && o.self && o.self->host == "10.0.0.1" &&
                    o.peers.size() == 2 && o.peers[1].host == "::1" && o.peers_dns &&
                    o.peers_refresh.count() == 1000 && o.peer_retry.count() == 100 &&
                    o.access_log && o.access_log_file == "/var/log/p/access.log" &&
                    o.error_log_file == "/var/log/p/error.log";
         },
         "every key"},
        {"upstream = '127.0.0.1:9000'\nclient-timeout = 20000\nprivate-header = ['A', 'B']\n"
         "preserve-host = true\n",
         {"--client-timeout", "3000", "--private-header", "C", "--upstream", "127.0.0.1:9001"},
         [](const Settings& o) {
             // Lists are replaced, not merged: the file's A and B are gone and only C is left. The
             // same goes for the upstream, where a merged list with the file's server first would
             // show port 9000 at index 0. preserve-host is not on the command line, so the file's
             // value stands.
             return o.upstreams.at(0).endpoint.port == 9001 && o.client_timeout.count() == 3000 &&
                    o.sharing.private_headers == std::vector<std::string>{"C"} && o.preserve_host;
         },
         "a flag wins over its key, and a list given replaces the file's"},
        {"no-access-log = true\n", with_upstream({}),
         [](const Settings& o) { return !o.access_log && o.upstreams.at(0).endpoint.port == 9000; },
         "the upstream from the command line alone"},
        {"upstream = '127.0.0.1:9000'\naccess-log = 'a.log'\nno-access-log = true\n",
         {},
         [](const Settings& o) { return !o.access_log; },
         "the later line wins, as on the command line"},
        {"upstream = '127.0.0.1:9000'\nno-access-log = true\n",
         {"--access-log", "b.log"},
         [](const Settings& o) { return o.access_log && o.access_log_file == "b.log"; },
         "a log on the command line over the file's none"},
        {"upstream = '127.0.0.1:9000'\n",
         {"--check-config"},
         [](const Settings& o) { return o.upstreams.at(0).endpoint.port == 9000; },
         "checked"},
    };
    // The kind is compared with `error` and not with `run`, because the row with --check-config
    // parses well but yields `check`. Its settings are filled in all the same, so `holds` can look
    // at them.
    for (const auto& c : cases) {
        Command cmd = with_file(c.file, c.args);
        ASSERT_NE(cmd.kind, Command::Kind::error) << c.what << ": " << cmd.error;
        EXPECT_EQ(cmd.config_file, "proxy.toml");
        EXPECT_TRUE(c.holds(cmd.settings)) << c.what;
    }
    // The table accepts any kind but an error, so the kind that --check-config must give is
    // checked here on its own.
    EXPECT_EQ(with_file("upstream = '127.0.0.1:9000'\n", {"--check-config"}).kind,
              Command::Kind::check);
}

TEST(ConfigFile, AFileAtFaultIsNamedWithItsLine) {
    struct Case {
        std::string file;
        Args args;
        const char* error;  // part of the message
    };
    const std::string up = "upstream = '127.0.0.1:9000'\n";
    // A fault in a key or its value is reported as file and line. Faults that show only in the
    // settings as a whole, such as no upstream at all or a peer without --self, are expected with
    // the command line's wording and no position. The row for "config" keeps a file from naming
    // another file.
    const Case cases[] = {
        {up + "upstram-timeout = 10\n", {}, "proxy.toml:2: unknown key 'upstram-timeout'"},
        {up + "\nclient-timeout = 0\n",
         {},
         "proxy.toml:3: bad value '0' for client-timeout: a whole number from 1 to 86400000"},
        {up + "client-timeout = '5000'\n",
         {},
         "proxy.toml:2: 'client-timeout' takes a whole number"},
        {up + "threads = 2.5\n", {}, "proxy.toml:2: 'threads' is a string, a whole number or"},
        {up + "private-header = 'X-Key'\n", {}, "proxy.toml:2: 'private-header' takes an array"},
        {up + "private-header = ['Bad Name']\n", {}, "proxy.toml:2: bad value 'Bad Name'"},
        {up + "peer = [true]\n", {}, "proxy.toml:2: 'peer' holds strings or whole numbers"},
        {up + "preserve-host = 'yes'\n", {}, "proxy.toml:2: 'preserve-host' takes true or false"},
        {up + "[upstream]\nhost = 'x'\n", {}, "proxy.toml:2:"},  // TOML: a key defined twice
        {up + "[fleet]\nself = 'x:1'\n", {}, "proxy.toml:2: 'fleet' is a table"},
        {up + "threads = 2\nthreads = 3\n", {}, "proxy.toml:3:"},  // repeated: TOML refuses it
        {up + "listen = \n", {}, "proxy.toml:2:"},
        {up + "config = 'other.toml'\n", {}, "unknown key 'config'"},
        {"threads = 2\n", {}, "--upstream HOST:PORT is required"},
        {up + "peer = ['127.0.0.3:8080']\n", {}, "need --self ADDR"},
        // The file is checked even where the command line replaces a key.
        {up + "threads = 'x'\n", {"--threads", "2"}, "proxy.toml:2: 'threads' takes a whole"},
    };
    for (const auto& c : cases) {
        Command cmd = with_file(c.file, c.args);
        EXPECT_EQ(cmd.kind, Command::Kind::error) << c.error;
        EXPECT_NE(cmd.error.find(c.error), std::string::npos) << cmd.error;
    }
    // No reader is passed here, so the path is looked up on the real file system and "No such"
    // comes from the system's own error text. The test counts on /nonexistent not being there.
    Command missing = parse_command_line({"--config", "/nonexistent/proxy.toml"});
    EXPECT_EQ(missing.kind, Command::Kind::error);
    EXPECT_NE(missing.error.find("cannot read the config file /nonexistent/proxy.toml: No such"),
              std::string::npos)
        << missing.error;
}

TEST(Reload, OnlyWhatARunningProxyCanChangeIsApplied) {
    Settings running;
    // The running proxy has one origin server of weight 1 and defaults for the rest. In particular
    // `self` is not set, so it runs outside a fleet until the last part of this test.
    running.upstreams = {{Endpoint{"origin", 8000}, 1}};
    // Starting from a copy means the two differ only in the fields set below, so whatever ends up
    // in `needs_restart` can be traced to one of those lines.
    Settings loaded = running;
    loaded.client_timeout = std::chrono::milliseconds(1234);
    loaded.sharing.private_headers = {"X-Key"};
    loaded.preserve_host = true;
    loaded.listen_port = 9999;
    loaded.error_log_file = "/tmp/e.log";
    loaded.access_log = false;
    loaded.tls_cert_files = {"new.pem"};
    loaded.tls_key_files = {"new.key"};
    loaded.tls_handshake_timeout = std::chrono::milliseconds(777);
    // All the changes so far can be taken over at once: the list of what waits is empty, and the
    // result carries the loaded values, the listening port and the log settings among them.
    Reloaded same = reloadable_part(running, loaded);
    EXPECT_TRUE(same.needs_restart.empty());
    EXPECT_EQ(same.settings.client_timeout.count(), 1234);
    EXPECT_EQ(same.settings.sharing.private_headers, std::vector<std::string>{"X-Key"});
    EXPECT_TRUE(same.settings.preserve_host);
    EXPECT_EQ(same.settings.listen_port, 9999);
    EXPECT_EQ(same.settings.error_log_file, "/tmp/e.log");
    EXPECT_FALSE(same.settings.access_log);
    // The certificates are read again; the TLS listener itself stays where it is.
    EXPECT_EQ(same.settings.tls_cert_files, std::vector<std::string>{"new.pem"});
    EXPECT_EQ(same.settings.tls_key_files, std::vector<std::string>{"new.key"});
    EXPECT_EQ(same.settings.tls_handshake_timeout.count(), 777);

    // `loaded` keeps its earlier changes and gains more, now mixing some that can be applied with
    // some that cannot. One setting that must wait may not hold back the others, hence the check
    // further down that the client time-out is still 1234.
    loaded.upstreams.push_back({Endpoint{"origin2", 8000}, 2});
    loaded.health_check_path = "/health";
    loaded.threads = 7;
    loaded.peers = {Endpoint{"10.0.0.2", 8080}};
    loaded.admin_listen = Endpoint{"127.0.0.1", 9100};
    loaded.tls_listen = Endpoint{"127.0.0.1", 8443};
    // The names come without dashes and in a fixed order, not in the order the fields were set
    // above: threads, peers, admin and TLS were set, while "threads", "tls-listen",
    // "admin-listen", "peer" is expected. The extra parentheses round the vector keep the macro
    // from splitting it at its commas.
    Reloaded restart = reloadable_part(running, loaded);
    // Without a fleet running, there are no members to change.
    EXPECT_EQ(restart.needs_restart,
              (std::vector<std::string>{"threads", "tls-listen", "admin-listen", "peer"}));
    EXPECT_FALSE(restart.settings.tls_listen);
    EXPECT_EQ(restart.settings.upstreams, loaded.upstreams) << "the origin servers change";
    EXPECT_EQ(restart.settings.health_check_path, "/health");
    // A setting that waits for a restart keeps the running value in the result, so the settings
    // describe what the proxy really uses: `threads` is 0 as in `running`, not the 7 that was
    // loaded.
    EXPECT_EQ(restart.settings.threads, 0u);
    EXPECT_TRUE(restart.settings.peers.empty());
    EXPECT_FALSE(restart.settings.admin_listen);
    EXPECT_EQ(restart.settings.client_timeout.count(), 1234);  // still applied

    // With one, its members change, and its own address and secret wait for a restart.
    running.self = Endpoint{"10.0.0.1", 8080};
    loaded.self = Endpoint{"10.0.0.9", 8080};
    loaded.fleet_secret_file = "/etc/secret";
    // Undoes the earlier differences in threads and the admin listener, and the TLS listener
    // follows below, so that only the fleet and TLS context settings can turn up in the next list.
    loaded.threads = running.threads;
    loaded.admin_listen.reset();
    // The TLS contexts are made once, at the start.
    loaded.upstream_ca = "/etc/ca.pem";
    loaded.peer_tls = true;
    loaded.tls_listen.reset();
    Reloaded fleet = reloadable_part(running, loaded);
    // `peers` still differs from the running settings, yet "peer" is missing from this list: with
    // `self` set, the new members are applied. The changed `self` is reported and the running
    // address kept, as the last check shows.
    EXPECT_EQ(fleet.needs_restart,
              (std::vector<std::string>{"self", "fleet-secret-file", "upstream-ca", "peer-tls"}));
    EXPECT_TRUE(fleet.settings.upstream_ca.empty());
    EXPECT_FALSE(fleet.settings.peer_tls);
    EXPECT_EQ(fleet.settings.peers, loaded.peers);
    EXPECT_EQ(fleet.settings.self, running.self);
}

TEST(Options, SeveralOriginServersWithWeights) {
    Command cmd =
        parse_command_line({"--upstream", "10.0.0.1:80 weight=3", "--upstream",
                            "http://origin.internal", "--upstream", "[::1]:81  weight=1"});
    ASSERT_EQ(cmd.kind, Command::Kind::run) << cmd.error;
    const std::vector<UpstreamServer> expected{{Endpoint{"10.0.0.1", 80}, 3},
                                               {Endpoint{"origin.internal", 80}, 1},
                                               {Endpoint{"::1", 81}, 1}};
    EXPECT_EQ(cmd.settings.upstreams, expected);
    // In the file: an array, or one server as a string.
    auto read = [](const std::string& text) {
        // The text is captured by value, so the returned reader owns its copy and stays valid
        // after `read` has returned. It ignores the path, so whatever name follows --config gets
        // this text.
        return [text](const std::string&, std::string&) { return std::optional(text); };
    };
    Command file = parse_command_line({"--config", "p.toml"},
                                      read("upstream = ['10.0.0.1:80 weight=3', '10.0.0.2:80']\n"));
    ASSERT_EQ(file.kind, Command::Kind::run) << file.error;
    EXPECT_EQ(file.settings.upstreams.size(), 2u);
    EXPECT_EQ(file.settings.upstreams[0].weight, 3u);
}

TEST(Options, UpstreamTimeOutsPerPhase) {
    using std::chrono::milliseconds;
    using Phases = std::array<milliseconds, 4>;
    // Gathers the phases in the order connect, send, first byte, read, so one array comparison
    // checks all four. The expected arrays below must keep that order.
    auto phases = [](const Settings& s) {
        return Phases{s.upstream_connect_timeout, s.upstream_send_timeout,
                      s.upstream_first_byte_timeout, s.upstream_read_timeout};
    };
    // The defaults: an answer that takes a minute to begin, or a body with a minute between
    // two reads, is still served, and the client waits as long.
    Settings defaults = parse_command_line(with_upstream({})).settings;
    EXPECT_EQ(phases(defaults), (Phases{milliseconds(5'000), milliseconds(60'000),
                                        milliseconds(60'000), milliseconds(60'000)}));
    EXPECT_EQ(defaults.client_timeout, milliseconds(60'000));
    struct Case {
        Args args;
        Phases expected;
    };
    // The first row shows that a phase's own option leaves the other phases at their defaults,
    // 5000 for connecting and 60000 for sending. The second shows that --upstream-timeout reaches
    // the connect phase too, whose default is shorter than the rest.
    const Case cases[] = {
        {{"--upstream-first-byte-timeout", "1000", "--upstream-read-timeout", "2000"},
         {milliseconds(5'000), milliseconds(60'000), milliseconds(1'000), milliseconds(2'000)}},
        {{"--upstream-timeout", "700"},
         {milliseconds(700), milliseconds(700), milliseconds(700), milliseconds(700)}},
        // The alias sets every phase; a phase's own option wins on either side of it.
        {{"--upstream-connect-timeout", "100", "--upstream-timeout", "700",
          "--upstream-send-timeout", "200"},
         {milliseconds(100), milliseconds(200), milliseconds(700), milliseconds(700)}},
    };
    for (const auto& c : cases) {
        Command cmd = parse_command_line(with_upstream(c.args));
        ASSERT_EQ(cmd.kind, Command::Kind::run) << cmd.error;
        EXPECT_EQ(phases(cmd.settings), c.expected) << c.args.front();
    }
    // The phase's key stands before the general one on purpose: if values were simply stored line
    // by line, the 900 would overwrite the 300. The read time-out must stay 300 while the other
    // three become 900.
    auto read = [](const std::string&, std::string&) {
        return std::optional<std::string>(
            "upstream = '127.0.0.1:9000'\nupstream-read-timeout = 300\nupstream-timeout = 900\n");
    };
    Command file = parse_command_line({"--config", "p.toml"}, read);
    ASSERT_EQ(file.kind, Command::Kind::run) << file.error;
    EXPECT_EQ(phases(file.settings),
              (Phases{milliseconds(900), milliseconds(900), milliseconds(900), milliseconds(300)}));

    // The client's side, the same way.
    auto client = [](const Settings& s) {
        // `client_timeout` has two roles: it is the last entry here, and --client-timeout also
        // sets the header, body and send time-outs that have no option of their own.
        return Phases{s.client_header_timeout, s.client_body_timeout, s.client_send_timeout,
                      s.client_timeout};
    };
    EXPECT_EQ(client(defaults), (Phases{milliseconds(60'000), milliseconds(60'000),
                                        milliseconds(60'000), milliseconds(60'000)}));
    // The body's option comes first and the general one after it. The body must keep its 100, and
    // the header, the send and the general time-out become 700.
    Command sides = parse_command_line(
        with_upstream({"--client-body-timeout", "100", "--client-timeout", "700"}));
    ASSERT_EQ(sides.kind, Command::Kind::run) << sides.error;
    EXPECT_EQ(client(sides.settings),
              (Phases{milliseconds(700), milliseconds(100), milliseconds(700), milliseconds(700)}));
}

TEST(Options, HelpAndVersionWin) {
    // Neither line names an upstream, which would otherwise be an error, so help and version must
    // be settled before that requirement is checked. --version also wins when another valid option
    // stands before it.
    EXPECT_EQ(parse_command_line({"--help"}).kind, Command::Kind::help);
    EXPECT_EQ(parse_command_line({"--threads", "1", "--version"}).kind, Command::Kind::version);
    // Ties the help text to the behaviour tested above, where a listener given as ":8081" ends up
    // on 127.0.0.1.
    EXPECT_NE(usage().find(":PORT for 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace inflight::proxy
