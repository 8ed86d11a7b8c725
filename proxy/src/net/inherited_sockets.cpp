/*
 * Turns the socket-activation variables into a list of descriptors with optional names. The parser
 * works on its arguments alone and touches neither the environment nor a descriptor. Its caller
 * reads the environment, clears it, raises a parse message as an exception and then checks and
 * flags each descriptor.
 */
#include "net/inherited_sockets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace inflight::proxy {
namespace {

// from_chars stops at the first character that does not fit, so the end check is what rejects
// "3x". A value too large for N fails through the error code.
template <class N>
bool whole_number(std::string_view text, N& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::variant<std::vector<InheritedSocket>, std::string> parse_listen_fds(const char* listen_pid,
                                                                         const char* listen_fds,
                                                                         const char* listen_fdnames,
                                                                         pid_t self) {
    std::vector<InheritedSocket> sockets;
    if (!listen_pid) return sockets;
    pid_t pid = 0;
    if (!whole_number(std::string_view(listen_pid), pid) || pid <= 0)
        return "LISTEN_PID='" + std::string(listen_pid) + "' is not a process id";
    // Settled before the count and names are read, so malformed values meant for another process
    // raise no error.
    if (pid != self) return sockets;
    int count = 0;
    if (!listen_fds || !whole_number(std::string_view(listen_fds), count) || count < 0 ||
        count > kMaxInheritedSockets)
        return "LISTEN_FDS='" + std::string(listen_fds ? listen_fds : "") +
               "' is not a number of sockets from 0 to " + std::to_string(kMaxInheritedSockets);
    std::vector<std::string> names;
    if (listen_fdnames) {
        std::string_view rest(listen_fdnames);
        // Empty pieces are kept, so positions stay matched to descriptors: "a::b" gives "a", ""
        // and "b".
        for (;;) {
            const auto colon = rest.find(':');
            names.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (names.size() != static_cast<std::size_t>(count))
            return "LISTEN_FDNAMES names " + std::to_string(names.size()) +
                   " sockets, LISTEN_FDS says " + std::to_string(count);
    }
    // A count of 2 yields descriptors 3 and 4.
    for (int i = 0; i < count; ++i)
        sockets.push_back({kFirstInheritedFd + i, names.empty() ? std::string() : names[i]});
    return sockets;
}

std::vector<InheritedSocket> take_inherited_sockets() {
    // The result owns copies of the text, so it outlives the removal of the variables.
    auto parsed = parse_listen_fds(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                   std::getenv("LISTEN_FDNAMES"), ::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (auto* why = std::get_if<std::string>(&parsed))
        throw std::runtime_error("socket activation: " + *why);
    auto sockets = std::get<std::vector<InheritedSocket>>(std::move(parsed));
    for (const auto& socket : sockets) {
        // F_GETFD fails on a closed descriptor, which exposes a count larger than what was passed.
        const int flags = ::fcntl(socket.fd, F_GETFD);
        if (flags < 0 || ::fcntl(socket.fd, F_SETFD, flags | FD_CLOEXEC) < 0)
            throw std::runtime_error("socket activation: descriptor " + std::to_string(socket.fd) +
                                     " is not open");
    }
    return sockets;
}

}  // namespace inflight::proxy
