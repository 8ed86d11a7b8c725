#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy::fleet {

/// The request header that marks a request forwarded by a peer. Its receiver serves the request
/// itself and never forwards it again, so no request travels in a circle; a mark that does not
/// prove its sender a member is removed and ignored.
inline constexpr std::string_view kHopHeader = "X-Inflight-Peer";

/// How far a signed mark's time may be from the receiver's clock, either way: the members' clock
/// skew plus the time a forward takes. A mark older than this is refused, so one copied from the
/// fleet's traffic stops working soon after.
inline constexpr std::chrono::seconds kMarkSkew{30};

/// The value of the hop header, made and checked.
///
/// With a secret shared by the members, a mark reads `SENDER; t=UNIX_SECONDS; mac=HEX`: an
/// HMAC-SHA256 under the secret over the sender's member name, the time and the request's method
/// and target, compared in constant time. Only a member can make one, and one made for a request
/// proves nothing for another. The method and target are what every member reads alike whatever
/// its other options, so a member whose keying options differ still accepts its peers' marks
/// rather than forwarding their requests on. Without a secret a mark is the sender's name alone,
/// and the caller must judge it by the address it came from. Immutable; safe from any thread.
class HopMark {
public:
    using Clock = std::chrono::system_clock;

    /// `secret` empty: unsigned marks. The secret stays in this object and is wiped with it.
    explicit HopMark(std::string secret = {});
    ~HopMark();
    HopMark(const HopMark&) = delete;
    HopMark& operator=(const HopMark&) = delete;

    bool signs() const noexcept { return !secret_.empty(); }

    /// The mark `sender` puts on a request for `method target` at `now`.
    std::string make(std::string_view sender, std::string_view method, std::string_view target,
                     Clock::time_point now) const;

    /// The sender that `value` names, when it is a mark this secret made for `method target`
    /// within `kMarkSkew` of `now` (or, unsigned, any sender name); nothing otherwise. The view
    /// points into `value`.
    std::optional<std::string_view> check(std::string_view value, std::string_view method,
                                          std::string_view target, Clock::time_point now) const;

private:
    std::string mac(std::string_view sender, std::string_view time, std::string_view method,
                    std::string_view target) const;

    std::string secret_;
};

/// Reads a fleet's shared secret from `path`: the file's bytes, without a trailing line end.
/// Refuses, with a message that names the file and never its content, a file that is not a
/// regular file, that others may read or write, that its group may write, or read unless root
/// owns it, or that holds fewer than 16 or more than 4096 bytes. Throws `std::runtime_error`.
std::string read_secret_file(const std::string& path);

}  // namespace inflight::proxy::fleet
