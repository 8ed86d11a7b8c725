/*
 * Tests two parsers of the environment a systemd service is started with: the LISTEN_ variables,
 * which describe sockets already open, and NOTIFY_SOCKET, which becomes a Unix socket address.
 * Both get the text as arguments, so no test has to set a variable or open a descriptor.
 * parse_listen_fds answers with either a list or an error sentence, while parse_notify_socket
 * gives an empty result when it refuses.
 */
#include "net/inherited_sockets.hpp"
#include "ops/service_notify.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace inflight::proxy {
namespace {

// The process id is passed in, so the tables can spell it as "4242" whatever process runs the
// test.
constexpr pid_t kSelf = 4242;

// A null pointer is an unset variable. Descriptors 0 to 2 are the standard streams, so "2" means 3
// and 4. Variables meant for another process give an empty list, not an error, since a child may
// inherit them.
TEST(InheritedSockets, TheVariablesNameTheSocketsFromDescriptorThree) {
    struct Case {
        const char* pid;
        const char* fds;
        const char* names;
        std::vector<std::pair<int, std::string>> sockets;
        const char* what;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, {}, "not activated"},
        {nullptr, "2", nullptr, {}, "LISTEN_FDS without LISTEN_PID is not for this process"},
        {"4243", "1", nullptr, {}, "meant for another process"},
        {"4242", "0", nullptr, {}, "none passed"},
        {"4242", "1", nullptr, {{3, ""}}, "one, unnamed"},
        {"4242", "2", "http:admin", {{3, "http"}, {4, "admin"}}, "named"},
        {"4242", "2", ":admin", {{3, ""}, {4, "admin"}}, "one name empty"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_listen_fds(c.pid, c.fds, c.names, kSelf);
        ASSERT_TRUE(std::holds_alternative<std::vector<InheritedSocket>>(parsed)) << c.what;
        std::vector<std::pair<int, std::string>> got;
        for (const auto& s : std::get<std::vector<InheritedSocket>>(parsed))
            got.emplace_back(s.fd, s.name);
        EXPECT_EQ(got, c.sockets) << c.what;
    }
}

// Once LISTEN_PID names this process, a missing LISTEN_FDS is an error. 65 is the first count past
// the limit, and the number of names must equal the number of sockets. Each expected text is a
// fragment of the message.
TEST(InheritedSockets, MalformedVariablesAreRefusedInWords) {
    struct Case {
        const char* pid;
        const char* fds;
        const char* names;
        const char* error;
    };
    const Case cases[] = {
        {"x", "1", nullptr, "LISTEN_PID='x' is not a process id"},
        {"-1", "1", nullptr, "is not a process id"},
        {"4242", nullptr, nullptr, "LISTEN_FDS='' is not a number"},
        {"4242", "-1", nullptr, "LISTEN_FDS='-1'"},
        {"4242", "1x", nullptr, "LISTEN_FDS='1x'"},
        {"4242", "65", nullptr, "from 0 to 64"},
        {"4242", "2", "one", "LISTEN_FDNAMES names 1 sockets, LISTEN_FDS says 2"},
        {"4242", "1", "a:b", "names 2 sockets"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_listen_fds(c.pid, c.fds, c.names, kSelf);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.error;
        EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos)
            << std::get<std::string>(parsed);
    }
}

TEST(ServiceNotify, NotifySocketIsAPathOrAnAbstractName) {
    auto path = parse_notify_socket("/run/systemd/notify");
    ASSERT_TRUE(path);
    EXPECT_STREQ(path->address.sun_path, "/run/systemd/notify");
    // The path has 19 characters, and the NUL makes 20.
    EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);  // with its NUL

    auto abstract = parse_notify_socket("@notify-1");
    ASSERT_TRUE(abstract);
    EXPECT_EQ(abstract->address.sun_path[0], '\0');
    EXPECT_EQ(std::string(abstract->address.sun_path + 1, 8), "notify-1");
    // The @ turns into a leading NUL, and the name adds 8 bytes. In an abstract address each byte
    // within the length belongs to the name, so a counted final NUL would name a different socket.
    EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 9);  // no NUL at the end

    // The slash and the x's fill sun_path except for one byte, which the NUL needs; one character
    // more is refused.
    const std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'x');
    EXPECT_TRUE(parse_notify_socket(longest_path));
    for (const std::string& refused : {std::string(), std::string("relative/path"),
                                       longest_path + "x", "@" + std::string(108, 'y')})
        EXPECT_FALSE(parse_notify_socket(refused)) << refused;
}

}  // namespace
}  // namespace inflight::proxy
