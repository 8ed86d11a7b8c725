#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace inflight::proxy {

/// The address `NOTIFY_SOCKET` names: an absolute path, or `@name` for the abstract namespace.
struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

/// Nothing for a value that is neither, or too long for a socket address.
std::optional<NotifyAddress> parse_notify_socket(std::string_view value);

/// Tells the service manager what the process is doing, in its notification protocol (systemd's
/// `Type=notify`): `READY=1` once listening, `RELOADING=1` and `READY=1` around a reload,
/// `STOPPING=1` at the start of a drain, `STATUS=` in words. One datagram to the socket that
/// `NOTIFY_SOCKET` names; nothing without one. Never blocks; a failure to send is ignored,
/// since the proxy serves whether or not anybody listens. Any thread.
void notify_service_manager(std::string_view state);

}  // namespace inflight::proxy
