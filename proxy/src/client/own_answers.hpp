#pragma once
// The texts of the answers a client session gives itself, the same whatever the protocol.

#include "http/request_checks.hpp"

#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>

namespace inflight::proxy {

/// The body of the 504 for a request whose answer did not come within the client time-out.
inline constexpr std::string_view kClientDeadlineBody =
    "504 Gateway Timeout: no answer within the client time-out\n";

/// "400 Bad Request: why\n", the body of a refusal.
inline std::string refusal_text(const Refusal& refusal) {
    std::string text = std::to_string(refusal.status);
    text += ' ';
    text += http::obsolete_reason(static_cast<http::status>(refusal.status));
    text += ": ";
    text += refusal.why;
    text += '\n';
    return text;
}

}  // namespace inflight::proxy
