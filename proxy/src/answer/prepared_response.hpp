#pragma once

#include "upstream/upstream.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inflight::proxy {

/// A response serialised once, then written unchanged to any number of clients: the status
/// line, the header lines and the body are built when the response is made, and a client's
/// write only gathers them with the two parts that depend on the client (its HTTP version and
/// whether its connection stays open). Immutable once built, so one instance answers every
/// client of a coalesced fetch, on any thread, without a copy.
class PreparedResponse {
public:
    /// The buffers of one client's copy: version, status and headers, the client's Connection
    /// line (possibly empty), the blank line, the body. They refer to the response and to
    /// static text, so the response must outlive the write.
    using Buffers = std::array<boost::asio::const_buffer, 5>;

    /// The origin's response as the proxy hands it on: its status, its headers, and its body.
    /// The origin's Content-Length goes where no body follows (a HEAD or 304 answer) and is
    /// replaced by the length of the body otherwise; a HEAD answer without one (the origin's
    /// GET answer is chunked, say) gets none. A Date is added when the origin sent none.
    /// Headers from the origin's parser hold no line breaks, so they are copied as they are.
    static PreparedResponse from_upstream(UpstreamResponse&& upstream, bool head);

    /// A short response made by the proxy itself, with `headers` besides Content-Type and
    /// Content-Length.
    static PreparedResponse text(
        unsigned status, std::string body,
        std::string_view content_type = "text/plain; charset=utf-8",
        std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {});

    unsigned status() const noexcept { return status_; }
    std::size_t body_size() const noexcept { return body_.size(); }

    /// What to write to a client that asked in HTTP/1.0 (`version` 10) or HTTP/1.1 (anything
    /// else), keeping its connection open or closing it after this response.
    Buffers buffers(unsigned version, bool keep_alive) const noexcept;

private:
    PreparedResponse(unsigned status, std::string head, std::string body)
        : status_(status), head_(std::move(head)), body_(std::move(body)) {}

    unsigned status_;
    std::string head_;  // "200 OK\r\n" and every header line, without the version
    std::string body_;  // empty for a HEAD answer
};

}  // namespace inflight::proxy
