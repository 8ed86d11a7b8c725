#include "ops/access_log.hpp"

#include <ctime>
#include <string>

namespace inflight::proxy {
namespace {

// Control characters from a client must not forge or break log lines, nor quotes end a field.
void append_printable(std::string& out, std::string_view s) {
    for (char c : s)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') ? '?' : c;
}

// A quoted field, or `"-"` for an absent one, as the combined format writes it.
void append_quoted(std::string& out, const http::request_header<>* request, http::field name) {
    out += '"';
    auto it = request ? request->find(name) : http::fields::const_iterator{};
    if (request && it != request->end())
        append_printable(out, it->value());
    else
        out += '-';
    out += '"';
}

}  // namespace

std::string AccessLog::format(std::string_view peer, const http::request_header<>* request,
                              unsigned status, std::size_t bytes_written, bool complete,
                              std::chrono::steady_clock::duration took, Route route,
                              std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char when[40];
    // The C locale's month names: the process never sets another.
    const std::size_t when_size =
        std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S +0000]", &utc);

    std::string line;
    line.reserve(128 + (request ? request->target().size() : 0));
    append_printable(line, peer.empty() ? "-" : peer);
    line.append(" - - ").append(when, when_size).append(" \"");
    if (request) {
        append_printable(line, request->method_string());
        line += ' ';
        append_printable(line, request->target());
        line.append(request->version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
    } else {
        line += '-';
    }
    line.append("\" ")
        .append(status ? std::to_string(status) : "-")
        .append(" ")
        .append(std::to_string(bytes_written))
        .append(" ");
    append_quoted(line, request, http::field::referer);
    line += ' ';
    append_quoted(line, request, http::field::user_agent);
    line.append(" ")
        .append(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()))
        .append("ms ")
        .append(route_name(route))
        .append(complete ? "\n" : " cut\n");
    return line;
}

void AccessLog::write(std::string_view peer, const http::request_header<>* request, unsigned status,
                      std::size_t bytes_written, bool complete,
                      std::chrono::steady_clock::duration took, Route route) const {
    if (!enabled()) return;
    writer_->write(format(peer, request, status, bytes_written, complete, took, route,
                          std::chrono::system_clock::now()));
}

}  // namespace inflight::proxy
