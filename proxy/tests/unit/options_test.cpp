/*
 * Checks how command line arguments become proxy options, or an error that tells the user what was
 * wrong. `parse_command_line` returns a command whose kind says whether to run, print help or the
 * version, or report an error; the options are examined only for a run, and the error text only
 * for a refusal. Both tables feed it argument lists without a program name.
 */
#include "ops/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace inflight::proxy {
namespace {

using Args = std::vector<std::string>;

// Supplies the one required option, so a case succeeds or fails for its own arguments. The pair
// goes in front because some cases end in an option whose value is missing: after a trailing
// "--listen", an appended "--upstream" would stand where the value belongs.
Args with_upstream(Args args) {
    args.insert(args.begin(), {"--upstream", "127.0.0.1:9000"});
    return args;
}

// Each case has its own predicate, since it checks just the options it is about; the first one
// covers the defaults.
TEST(Options, AcceptedCommandLines) {
    struct Case {
        Args args;
        std::function<bool(const Options&)> holds;
        const char* what;
    };
    const Case cases[] = {
        {{"--upstream", "127.0.0.1:9000"},
         [](const Options& o) {
             return o.upstream_host == "127.0.0.1" && o.upstream_port == 9000 &&
                    o.listen_host == "127.0.0.1" && o.listen_port == 8080 && !o.admin_listen &&
                    o.access_log && o.access_log_file == "-" && o.error_log_file == "-";
         },
         "defaults"},
        {{"--upstream=127.0.0.1:9000", "--threads=3", "--listen=[::1]:0"},
         [](const Options& o) {
             return o.upstream_port == 9000 && o.threads == 3 && o.listen_host == "::1" &&
                    o.listen_port == 0;
         },
         "--name=value and an IPv6 listener"},
        {with_upstream({"--listen", ":8081"}),
         [](const Options& o) { return o.listen_host == "127.0.0.1" && o.listen_port == 8081; },
         ":PORT listens on loopback"},
        {with_upstream({"--listen", "0.0.0.0:80"}),
         [](const Options& o) { return o.listen_host == "0.0.0.0" && o.listen_port == 80; },
         "any address, when named"},
        {{"--upstream", "http://origin.internal:8000"},
         [](const Options& o) {
             // The scheme is dropped and only host and port remain. In the cases below, a lone
             // trailing slash is tolerated and a missing port becomes 80, whereas without a scheme
             // the port is mandatory.
             return o.upstream_host == "origin.internal" && o.upstream_port == 8000;
         },
         "http:// upstream"},
        {{"--upstream", "http://[::1]:8000/"},
         [](const Options& o) { return o.upstream_host == "::1" && o.upstream_port == 8000; },
         "http:// upstream, IPv6, trailing slash"},
        {{"--upstream", "http://origin"},
         [](const Options& o) { return o.upstream_host == "origin" && o.upstream_port == 80; },
         "http:// upstream, the scheme's port"},
        {with_upstream({"--admin-listen", "127.0.0.1:0"}),
         [](const Options& o) {
             // The admin listener is optional, so its presence is tested before it is
             // dereferenced.
             return o.admin_listen && o.admin_listen->host == "127.0.0.1" &&
                    o.admin_listen->port == 0;
         },
         "admin listener"},
        {with_upstream({"--admin-listen=:9100"}),
         [](const Options& o) { return o.admin_listen && o.admin_listen->host == "127.0.0.1"; },
         "admin listener on the default host"},
        {with_upstream({"--private-header", "X-Api-Key", "--private-header=X-Token",
                        "--public-cookie", "_ga*", "--public-cookie", "consent"}),
         [](const Options& o) {
             // Repeated options add to their list in command line order, whether written as
             // "--name value" or "--name=value".
             return o.private_headers == std::vector<std::string>{"X-Api-Key", "X-Token"} &&
                    o.public_cookies == std::vector<std::string>{"_ga*", "consent"};
         },
         "repeatable lists"},
        {with_upstream({"--preserve-host", "--access-log", "/var/log/p.log", "--error-log=-"}),
         [](const Options& o) {
             return o.preserve_host && o.access_log_file == "/var/log/p.log" &&
                    o.error_log_file == "-";
         },
         "flags and logs"},
        {with_upstream({"--no-access-log"}), [](const Options& o) { return !o.access_log; },
         "no access log"},
        {with_upstream({"--upstream-connections", "65535", "--max-header-bytes", "64",
                        "--client-timeout", "86400000", "--max-body-bytes", "0"}),
         [](const Options& o) {
             // These values sit on the edges of their ranges: 65535 and 86400000 are the highest
             // accepted, 64 the lowest. One step outside, 63 header bytes are refused in the other
             // table.
             return o.upstream_connections == 65535 && o.max_header_bytes == 64 &&
                    o.client_timeout.count() == 86400000 && o.max_body_bytes == 0;
         },
         "range limits included"},
        {with_upstream({"--self", "127.0.0.2:8080", "--peer", "127.0.0.3:8080", "--peer=[::1]:8080",
                        "--peers-dns", "proxies.internal:8080", "--peer-retry-ms", "100"}),
         [](const Options& o) {
             // The size is checked before `peers[1]` is read, so a lost peer fails the case
             // instead of reading past the end.
             return o.self && o.self->host == "127.0.0.2" && o.peers.size() == 2 &&
                    o.peers[1].host == "::1" && o.peers_dns &&
                    o.peers_dns->host == "proxies.internal" && o.peer_retry.count() == 100;
         },
         "a fleet"},
    };
    for (const auto& c : cases) {
        Command cmd = parse_command_line(c.args);
        // The options mean nothing unless the kind is `run`, so a failure here ends the test
        // before the predicate looks at them, and prints the parser's own message.
        ASSERT_EQ(cmd.kind, Command::Kind::run) << c.what << ": " << cmd.error;
        EXPECT_TRUE(c.holds(cmd.options)) << c.what;
    }
}

// The expected text is only a part of the message, so wording around it may change as long as the
// cause is still named.
TEST(Options, RefusedCommandLinesSayWhy) {
    struct Case {
        Args args;
        const char* error;  // part of the message
    };
    // Numbers must be checked against their range before they are narrowed: 18446744073709551615
    // cut to 16 bits would be 65535, a valid connection count, and port 65536 would become 0.
    // "::1:8080" is refused because nothing shows where the address ends and the port begins;
    // brackets settle that. An unknown option is reported by its name alone, with or without "=1".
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
        {{"--upstream", "https://origin:443"}, "https:// upstream is not supported"},
        {{"--upstream", "http://origin:80/app"}, "with a path is not supported"},
        {{"--upstream", "origin"}, "bad value 'origin' for --upstream"},
        {{"--upstream", "127.0.0.1:0"}, "bad value '127.0.0.1:0'"},
        {{"--upstream", ":80"}, "bad value ':80' for --upstream"},
        {with_upstream({"--listen", "::1:8080"}), "[IPV6]:PORT"},
        {with_upstream({"--listen", "[::1:8080"}), "bad value"},
        {with_upstream({"--listen", "[not-v6]:8080"}), "bad value"},
        {with_upstream({"--listen", "127.0.0.1:65536"}), "bad value"},
        {with_upstream({"--listen"}), "--listen needs a value"},
        {with_upstream({"--private-header", "Bad Name"}), "a field name"},
        {with_upstream({"--public-cookie", "a;b"}), "a cookie name"},
        {with_upstream({"--access-log="}), "bad value '' for --access-log"},
        {with_upstream({"--preserve-host=yes"}), "--preserve-host takes no value"},
        {with_upstream({"--peer", "127.0.0.3:8080"}), "need --self ADDR"},
        {with_upstream({"--self", "127.0.0.2:0"}), "bad value '127.0.0.2:0' for --self"},
        {with_upstream({"--peers-dns", "proxies.internal"}), "bad value"},
        {with_upstream({"--bogus", "1"}), "unknown option --bogus"},
        {with_upstream({"--bogus=1"}), "unknown option --bogus"},
        {with_upstream({"stray"}), "unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        Command cmd = parse_command_line(c.args);
        EXPECT_EQ(cmd.kind, Command::Kind::error) << c.error;
        // A failure prints the message actually produced, to be compared with the expected part.
        EXPECT_NE(cmd.error.find(c.error), std::string::npos) << cmd.error;
    }
}

// Neither line has an --upstream, so both requests must be honoured before the check for required
// options. The second also shows that --version need not come first.
TEST(Options, HelpAndVersionWin) {
    EXPECT_EQ(parse_command_line({"--help"}).kind, Command::Kind::help);
    EXPECT_EQ(parse_command_line({"--threads", "1", "--version"}).kind, Command::Kind::version);
    EXPECT_NE(usage().find(":PORT for 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace inflight::proxy
