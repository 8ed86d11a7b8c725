#pragma once
// Max-Forwards (RFC 9110 section 7.6.2): how many more intermediaries a TRACE or OPTIONS request
// may pass, and what the one where it reaches zero answers in place of the origin.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

struct MaxForwards {
    enum class Verdict {
        forward,      // on to the origin, with `next` as its Max-Forwards when there is one
        answer_here,  // it was 0: this proxy is the final recipient
        malformed,    // not one decimal number: 400
    };
    Verdict verdict = Verdict::forward;
    std::optional<std::uint64_t> next;
};

/// What Max-Forwards says of a request with `method` and `fields`. Only TRACE and OPTIONS heed
/// it; other methods forward it as it is (the RFC lets an intermediary ignore it there). A value
/// too large for 64 bits counts as the largest.
MaxForwards check_max_forwards(http::verb method, const http::fields& fields);

/// The body of the 200 (`message/http`) that a TRACE gets from its final recipient: the request
/// line and fields as received, less those for which `is_sensitive` holds, since the answer
/// could be read by whatever injected the request (RFC 9110 section 9.3.8).
std::string reflect_trace(std::string_view request_line, const http::fields& fields,
                          const std::function<bool(std::string_view name)>& is_sensitive);

}  // namespace inflight::proxy
