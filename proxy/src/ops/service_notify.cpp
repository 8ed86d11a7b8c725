#include "ops/service_notify.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace inflight::proxy {

std::optional<NotifyAddress> parse_notify_socket(std::string_view value) {
    NotifyAddress out;
    out.address.sun_family = AF_UNIX;
    const bool abstract = value.starts_with('@');
    if (!abstract && !value.starts_with('/')) return std::nullopt;
    // A path needs room for its terminating NUL; an abstract name has none, and starts with one.
    if (value.size() + (abstract ? 0 : 1) > sizeof out.address.sun_path) return std::nullopt;
    std::memcpy(out.address.sun_path, value.data(), value.size());
    if (abstract) out.address.sun_path[0] = '\0';
    out.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
    return out;
}

void notify_service_manager(std::string_view state) {
    // Read once: the variable does not change while the process runs.
    static const std::optional<NotifyAddress> where = []() -> std::optional<NotifyAddress> {
        const char* value = std::getenv("NOTIFY_SOCKET");
        return value ? parse_notify_socket(value) : std::nullopt;
    }();
    if (!where) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&where->address), where->length);
    ::close(fd);
}

}  // namespace inflight::proxy
