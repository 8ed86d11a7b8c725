#include "answer/prepared_response.hpp"

#include "http/http_date.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>

namespace inflight::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttp10 = "HTTP/1.0 ";
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view kBlankLine = "\r\n";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

// "200 OK\r\n"; a code Beast has no phrase for gets an empty one, which the grammar allows.
std::string status_line(unsigned status) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason.starts_with('<')) reason = {};
    std::string line = std::to_string(status);
    line += ' ';
    line += reason;
    line += kBlankLine;
    return line;
}

void append_header(std::string& head, std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append(kBlankLine);
}

// No body follows these, whatever the method: RFC 9110, section 6.4.1.
bool is_bodiless(unsigned status) {
    return status / 100 == 1 || status == 204 || status == 304;
}

// Now as an HTTP date (RFC 9110, section 5.6.7): "Tue, 15 Dec 2026 10:00:00 GMT".
std::string http_date_now() {
    return format_http_date(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

PreparedResponse PreparedResponse::from_upstream(UpstreamResponse&& upstream, bool head) {
    const unsigned status = upstream.status;
    const bool bodiless_status = is_bodiless(status);
    const bool no_body = head || bodiless_status;
    std::string out = status_line(status);
    std::size_t size = out.size() + 32;
    for (const auto& [name, value] : upstream.headers) size += name.size() + value.size() + 4;
    out.reserve(size);

    bool has_date = false;
    for (const auto& [name, value] : upstream.headers) {
        // Where a body follows, the proxy frames it itself; a 1xx or 204 carries none. A HEAD
        // or 304 answer keeps the origin's own, which describes the GET's body.
        if (boost::beast::iequals(name, "Content-Length") &&
            (!no_body || (bodiless_status && status != 304)))
            continue;
        has_date = has_date || boost::beast::iequals(name, "Date");
        append_header(out, name, value);
    }
    // A proxy adds the Date an origin left out (RFC 9110, section 6.6.1).
    if (!has_date) append_header(out, "Date", http_date_now());
    std::shared_ptr<SharedBody> stream;
    std::shared_ptr<const SharedBody::Block> whole;
    std::size_t whole_size = 0;
    bool length_known = upstream.length.has_value();
    if (no_body) {
        // Nothing was read for it (see UpstreamConnection), and nothing is written.
    } else if (upstream.body->complete() && upstream.body->size() == 0) {
        append_header(out, "Content-Length", "0");
    } else if (upstream.body->complete() && (whole = upstream.body->single_block())) {
        // Whole already (a small answer comes with its head): written in one send from the
        // block it was read into.
        whole_size = upstream.body->size();
        append_header(out, "Content-Length", std::to_string(whole_size));
    } else {
        // Still arriving (or whole over several blocks): the origin's length when it gave one,
        // otherwise each client frames it (see `buffers`).
        if (upstream.length) {
            append_header(out, "Content-Length", std::to_string(*upstream.length));
        } else if (upstream.body->complete()) {
            append_header(out, "Content-Length", std::to_string(upstream.body->size()));
            length_known = true;
        }
        stream = std::move(upstream.body);
    }
    return PreparedResponse(status, std::move(out), std::string(), std::move(stream), length_known,
                            std::move(whole), whole_size);
}

PreparedResponse PreparedResponse::text(
    unsigned status, std::string body, std::string_view content_type,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    std::string out = status_line(status);
    append_header(out, "Content-Type", content_type);
    // Every answer carries a Date, the proxy's own ones too (RFC 9110, section 6.6.1).
    append_header(out, "Date", http_date_now());
    for (const auto& [name, value] : headers) append_header(out, name, value);
    append_header(out, "Content-Length", std::to_string(body.size()));
    return PreparedResponse(status, std::move(out), std::move(body));
}

std::array<asio::const_buffer, 6> PreparedResponse::head_buffers(
    unsigned version, bool keep_alive, std::string_view client_lines) const noexcept {
    // A body of unknown length goes chunked to an HTTP/1.1 client; an HTTP/1.0 client reads it
    // to the end of the connection.
    const bool old = version == 10;
    const bool chunked = stream_ && !length_known_ && !old;
    if (stream_ && !length_known_ && old) keep_alive = false;
    std::string_view connection;
    if (old && keep_alive) connection = kKeepAlive;
    if (!old && !keep_alive) connection = kClose;
    std::string_view framing = chunked ? kChunked : std::string_view{};
    return {asio::buffer(old ? kHttp10 : kHttp11),
            asio::buffer(head_),
            asio::buffer(framing),
            asio::buffer(client_lines),
            asio::buffer(connection),
            asio::buffer(kBlankLine)};
}

bool PreparedResponse::chunked(unsigned version) const noexcept {
    return stream_ && !length_known_ && version != 10;
}

bool PreparedResponse::keeps_connection(unsigned version, bool keep_alive) const noexcept {
    return keep_alive && !(stream_ && !length_known_ && version == 10);
}

PreparedResponse::Buffers PreparedResponse::buffers(unsigned version, bool keep_alive,
                                                    std::string_view client_lines) const noexcept {
    // HTTP/1.1 keeps a connection unless told otherwise, HTTP/1.0 closes it unless told.
    const bool old = version == 10;
    std::string_view connection;
    if (old && keep_alive) connection = kKeepAlive;
    if (!old && !keep_alive) connection = kClose;
    std::string_view version_text = old ? kHttp10 : kHttp11;
    return {asio::buffer(version_text), asio::buffer(head_),      asio::buffer(client_lines),
            asio::buffer(connection),   asio::buffer(kBlankLine), asio::buffer(body())};
}

}  // namespace inflight::proxy
