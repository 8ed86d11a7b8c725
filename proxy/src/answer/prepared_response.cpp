#include "answer/prepared_response.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace inflight::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttp10 = "HTTP/1.0 ";
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
constexpr std::string_view kBlankLine = "\r\n";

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

}  // namespace

PreparedResponse PreparedResponse::from_upstream(UpstreamResponse&& upstream, bool head) {
    const unsigned status = upstream.status;
    const bool bodiless_status = is_bodiless(status);
    const bool no_body = head || bodiless_status;
    std::string out = status_line(status);
    std::size_t size = out.size() + 32;
    for (const auto& [name, value] : upstream.headers) size += name.size() + value.size() + 4;
    out.reserve(size);

    bool has_length = false;
    for (const auto& [name, value] : upstream.headers) {
        if (boost::beast::iequals(name, "Content-Length")) {
            // Where a body follows, the proxy frames it itself; a 1xx or 204 carries none.
            if (!no_body || (bodiless_status && status != 304)) continue;
            has_length = true;
        }
        append_header(out, name, value);
    }
    std::string body;
    if (!no_body) {
        append_header(out, "Content-Length", std::to_string(upstream.body.size()));
        body = std::move(upstream.body);
    } else if (head && !bodiless_status && !has_length) {
        append_header(out, "Content-Length", "0");
    }
    return PreparedResponse(status, std::move(out), std::move(body));
}

PreparedResponse PreparedResponse::text(
    unsigned status, std::string body, std::string_view content_type,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    std::string out = status_line(status);
    append_header(out, "Content-Type", content_type);
    for (const auto& [name, value] : headers) append_header(out, name, value);
    append_header(out, "Content-Length", std::to_string(body.size()));
    return PreparedResponse(status, std::move(out), std::move(body));
}

PreparedResponse::Buffers PreparedResponse::buffers(unsigned version,
                                                    bool keep_alive) const noexcept {
    // HTTP/1.1 keeps a connection unless told otherwise, HTTP/1.0 closes it unless told.
    const bool old = version == 10;
    std::string_view connection;
    if (old && keep_alive) connection = kKeepAlive;
    if (!old && !keep_alive) connection = kClose;
    std::string_view version_text = old ? kHttp10 : kHttp11;
    return {asio::buffer(version_text), asio::buffer(head_), asio::buffer(connection),
            asio::buffer(kBlankLine), asio::buffer(body_)};
}

}  // namespace inflight::proxy
