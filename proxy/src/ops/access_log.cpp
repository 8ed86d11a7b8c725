/*
 * Turns one finished request's `AccessRecord` into a single log line and queues it on the log's
 * writer. `write` stops early when the log is off, otherwise takes the current time and calls
 * `format`, which picks `combined` or `json`. Both work from the same record and share
 * `find_field`, `protocol` and `route_name`, but treat client text differently: `combined`
 * replaces awkward bytes, `json` escapes strings. The record only points at the request and the
 * upstream exchange, so both must stay alive until the line is built.
 */
#include "ops/access_log.hpp"

#include "ops/json_text.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace inflight::proxy {
namespace {

// Control characters from a client must not forge or break log lines, nor quotes end a field.
void append_printable(std::string& out, std::string_view s) {
    // Swaps byte for byte: a"b plus a newline becomes a?b?. The cast matters where char is signed,
    // as bytes from 0x80 up would be negative there and UTF-8 text would turn into question marks.
    for (char c : s)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') ? '?' : c;
}

// Null both when there is no request and when the field is missing, so callers need one test. Of
// repeated fields the first is found. The result points into the request.
const http::fields::value_type* find_field(const http::request_header<>* request,
                                           http::field name) {
    if (!request) return nullptr;
    auto it = request->find(name);
    return it == request->end() ? nullptr : &*it;
}

// A quoted field, or `"-"` for an absent one, as the combined format writes it.
void append_quoted(std::string& out, const http::request_header<>* request, http::field name) {
    // A field that is present but empty gives "" and so stays distinct from an absent one.
    out += '"';
    if (const auto* field = find_field(request, name))
        append_printable(out, field->value());
    else
        out += '-';
    out += '"';
}

// Versions are major times ten plus minor; a value other than 20 or 10 is written as HTTP/1.1.
std::string_view protocol(const http::request_header<>& request) {
    if (request.version() == 20) return "HTTP/2.0";
    return request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

// Whole microseconds split by integer arithmetic: 1234567 gives "1.234567" and 12000 gives
// "0.012000". Without the zero padding the second would read 0.12000. The text is also a valid
// JSON number.
std::string seconds(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    char text[32];
    const int n =
        std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1'000'000),
                      static_cast<long long>(us % 1'000'000));
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string combined(const AccessRecord& r, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char when[40];
    // The C locale's month names: the process never sets another.
    const std::size_t when_size =
        std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S +0000]", &utc);

    std::string line;
    // A rough size that spares most regrowth; a long referer or agent can still exceed it.
    line.reserve(128 + (r.request ? r.request->target().size() : 0));
    append_printable(line, r.peer.empty() ? "-" : r.peer);
    line.append(" - - ").append(when, when_size).append(" \"");
    if (r.request) {
        append_printable(line, r.request->method_string());
        line += ' ';
        append_printable(line, r.request->target());
        line += ' ';
        line += protocol(*r.request);
    } else {
        line += '-';
    }
    line.append("\" ")
        .append(r.status ? std::to_string(r.status) : "-")
        .append(" ")
        .append(r.body_bytes ? std::to_string(r.body_bytes) : "-")
        .append(" ");
    append_quoted(line, r.request, http::field::referer);
    line += ' ';
    append_quoted(line, r.request, http::field::user_agent);
    // The cast truncates, so 12.9 ms is written as 12ms and anything under a millisecond as 0ms.
    line.append(" ")
        .append(
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count()))
        .append("ms ")
        .append(route_name(r.route))
        .append(r.complete ? "\n" : " cut\n");
    return line;
}

// `"key":` and a JSON string, or null when `value` is absent.
void json_text(std::string& out, std::string_view key, const std::string_view* value) {
    // Starts with a comma, so a member must already be in the object; `json` opens with "time" for
    // that. The key is not escaped and has to be a plain literal.
    out.append(",\"").append(key).append("\":");
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

// Inserts `number` as it stands, which also serves for null, true and false; the caller must pass
// a valid JSON token.
void json_number(std::string& out, std::string_view key, std::string_view number) {
    out.append(",\"").append(key).append("\":").append(number);
}

std::string json(const AccessRecord& r, std::chrono::system_clock::time_point now) {
    // Rounded down once, and both the seconds and the fraction come from this value, so they
    // cannot disagree: 10:00:00.9996 is written as 10:00:00.999Z.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
    const std::time_t t = std::chrono::system_clock::to_time_t(ms);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char when[40];
    std::size_t when_size = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    // Appends after the 19 characters of date and time; 7 ms becomes ".007Z", 24 characters in
    // all.
    when_size += static_cast<std::size_t>(
        std::snprintf(when + when_size, sizeof when - when_size, ".%03dZ",
                      static_cast<int>(ms.time_since_epoch().count() % 1000)));

    std::string line = "{\"time\":\"";
    line.append(when, when_size).append("\"");
    const std::string_view client = r.peer;
    json_text(line, "client", r.peer.empty() ? nullptr : &client);
    // Declared outside the `if` because `json_text` takes pointers to them further down.
    std::string_view method, target, version;
    if (r.request) {
        method = r.request->method_string();
        target = r.request->target();
        version = protocol(*r.request);
    }
    json_text(line, "method", r.request ? &method : nullptr);
    json_text(line, "target", r.request ? &target : nullptr);
    json_text(line, "protocol", r.request ? &version : nullptr);
    json_number(line, "status", r.status ? std::to_string(r.status) : "null");
    // Zero stays 0 here, where `combined` writes a dash.
    json_number(line, "body_bytes", std::to_string(r.body_bytes));
    for (auto [key, name] : {std::pair{"referer", http::field::referer},
                             std::pair{"user_agent", http::field::user_agent}}) {
        const auto* field = find_field(r.request, name);
        // The view may be empty for two reasons; the null test on `field` decides between an empty
        // string and null.
        const std::string_view value =
            field ? std::string_view(field->value()) : std::string_view{};
        json_text(line, key, field ? &value : nullptr);
    }
    json_number(line, "duration", seconds(r.took));
    const std::string_view route = route_name(r.route);
    json_text(line, "route", &route);
    json_number(line, "complete", r.complete ? "true" : "false");
    // Without an exchange the three members are left out altogether, not written as null.
    if (r.upstream) {
        const std::string_view address = r.upstream->address;
        json_text(line, "upstream_addr", &address);
        json_number(line, "upstream_status",
                    r.upstream->status ? std::to_string(r.upstream->status) : "null");
        json_number(line, "upstream_duration", seconds(r.upstream->took));
    }
    line += "}\n";
    return line;
}

}  // namespace

std::string AccessLog::format(const AccessRecord& record, Format how,
                              std::chrono::system_clock::time_point now) {
    return how == Format::json ? json(record, now) : combined(record, now);
}

void AccessLog::write(const AccessRecord& record, Format how) const {
    // Spares formatting a line nobody wants. A reload may turn the log off just after this test,
    // and that one line is still queued.
    if (!enabled()) return;
    writer_->write(format(record, how, std::chrono::system_clock::now()));
}

}  // namespace inflight::proxy
