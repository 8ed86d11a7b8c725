#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace inflight::proxy {

/// A listening socket handed to the process by whoever started it: systemd's socket activation,
/// or any launcher that speaks its protocol (`LISTEN_PID`, `LISTEN_FDS`, `LISTEN_FDNAMES`; the
/// sockets are the descriptors from 3 on). Read by hand rather than through libsystemd: the
/// protocol is three variables, and a launcher other than systemd can use it too.
struct InheritedSocket {
    int fd = -1;
    std::string name;  // from LISTEN_FDNAMES (a .socket unit's FileDescriptorName=), or empty
};

/// The first descriptor the protocol passes.
inline constexpr int kFirstInheritedFd = 3;
/// More sockets than this are refused as a malformed `LISTEN_FDS`.
inline constexpr int kMaxInheritedSockets = 64;

/// The sockets the variables' values describe for the process `self` (null for a variable that
/// is unset). None when `LISTEN_PID` is unset or names another process: the variables were
/// meant for a parent. A message for values that are malformed.
std::variant<std::vector<InheritedSocket>, std::string> parse_listen_fds(const char* listen_pid,
                                                                         const char* listen_fds,
                                                                         const char* listen_fdnames,
                                                                         pid_t self);

/// Reads the variables from the environment, removes them (a process started from this one
/// must not take the sockets for its own), and marks the sockets close-on-exec. Throws
/// std::runtime_error, in words, for malformed values. Call before any thread starts.
std::vector<InheritedSocket> take_inherited_sockets();

}  // namespace inflight::proxy
