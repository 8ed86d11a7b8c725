#pragma once

#include "answer/shared_body.hpp"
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
    /// The buffers of one client's copy: version, status and headers, the client's own header
    /// lines and its Connection line (each possibly empty), the blank line, the body. They
    /// refer to the response, to the caller's lines and to static text, so both must outlive
    /// the write.
    using Buffers = std::array<boost::asio::const_buffer, 6>;

    /// The origin's response as the proxy hands it on: its status, its headers, and its body.
    /// The origin's Content-Length goes where no body follows (a HEAD or 304 answer) and is
    /// replaced by the length of the body otherwise; a HEAD answer without one (the origin's
    /// GET answer is chunked, say) gets none. A Date is added when the origin sent none.
    /// Headers from the origin's parser hold no line breaks, so they are copied as they are. A
    /// body is never copied: one that came whole is written from the block it was read into, one
    /// still arriving from the `SharedBody` (`stream()`).
    static PreparedResponse from_upstream(UpstreamResponse&& upstream, bool head);

    /// A short response made by the proxy itself, with `headers` besides Content-Type and
    /// Content-Length.
    static PreparedResponse text(
        unsigned status, std::string body,
        std::string_view content_type = "text/plain; charset=utf-8",
        std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {});

    unsigned status() const noexcept { return status_; }
    std::size_t body_size() const noexcept { return body().size(); }

    /// The header lines as every client gets them (`Name: value\r\n` each), without the status
    /// line: for a protocol that frames them its own way.
    std::string_view header_lines() const noexcept {
        const auto end = head_.find("\r\n");
        return end == std::string::npos ? std::string_view()
                                        : std::string_view(head_).substr(end + 2);
    }
    /// The body when it is whole in here (none for a streamed one).
    std::string_view whole_body() const noexcept { return body(); }

    /// The body still arriving when the response was made, or null when it is whole in here.
    const std::shared_ptr<SharedBody>& stream() const noexcept { return stream_; }
    /// For a streamed body: the head's buffers (version, status and headers, the client's
    /// framing, own and Connection lines, the blank line).
    std::array<boost::asio::const_buffer, 6> head_buffers(
        unsigned version, bool keep_alive, std::string_view client_lines = {}) const noexcept;
    /// Whether a streamed body goes to a client of `version` in chunks (its length unknown).
    bool chunked(unsigned version) const noexcept;
    /// Whether the connection may stay open after this response (an HTTP/1.0 client reads a
    /// body of unknown length to the end of the connection).
    bool keeps_connection(unsigned version, bool keep_alive) const noexcept;

    /// What to write to a client that asked in HTTP/1.0 (`version` 10) or HTTP/1.1 (anything
    /// else), keeping its connection open or closing it after this response. `client_lines`
    /// are header lines of this client's alone (`Name: value\r\n` each), such as the route.
    Buffers buffers(unsigned version, bool keep_alive,
                    std::string_view client_lines = {}) const noexcept;

private:
    PreparedResponse(unsigned status, std::string head, std::string body,
                     std::shared_ptr<SharedBody> stream = nullptr, bool length_known = true,
                     std::shared_ptr<const SharedBody::Block> whole = nullptr,
                     std::size_t whole_size = 0)
        : status_(status),
          head_(std::move(head)),
          body_(std::move(body)),
          stream_(std::move(stream)),
          whole_(std::move(whole)),
          whole_size_(whole_size),
          length_known_(length_known) {}

    // The body when it is whole in here.
    std::string_view body() const noexcept {
        return whole_ ? std::string_view(whole_->bytes.get(), whole_size_) : body_;
    }

    unsigned status_;
    std::string head_;  // "200 OK\r\n" and every header line, without the version
    std::string body_;  // the proxy's own text; empty for a HEAD answer
    std::shared_ptr<SharedBody> stream_;
    // An origin's body that came whole with its head, in the one block it was read into (of
    // its own size, and counted in the body budget while any client holds it).
    std::shared_ptr<const SharedBody::Block> whole_;
    std::size_t whole_size_;
    bool length_known_;  // a streamed body's Content-Length is in head_
};

}  // namespace inflight::proxy
