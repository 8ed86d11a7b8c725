#include "ops/access_log.hpp"

#include <cstdio>
#include <string>

namespace inflight::proxy {
namespace {

std::string_view route_name(Route r) {
    switch (r) {
        case Route::fetched:
            return "fetched";
        case Route::joined:
            return "joined";
        case Route::passed:
            return "passed";
        case Route::local:
            return "local";
        case Route::rejected:
            return "rejected";
        case Route::left:
            return "left";
    }
    return "?";
}

// Control characters from a client must not forge or break log lines.
void append_printable(std::string& out, std::string_view s) {
    for (char c : s)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') ? '?' : c;
}

}  // namespace

void AccessLog::write(std::string_view peer, std::string_view method, std::string_view target,
                      unsigned status, std::size_t bytes_written, bool complete,
                      std::chrono::steady_clock::duration took, Route route) const {
    if (!enabled_) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::string line;
    line.reserve(64 + target.size());
    line.append(peer).append(" \"");
    append_printable(line, method);
    line += ' ';
    append_printable(line, target);
    line.append("\" ")
        .append(status ? std::to_string(status) : "-")
        .append(" ")
        .append(std::to_string(bytes_written))
        .append(" ")
        .append(std::to_string(ms))
        .append("ms ")
        .append(route_name(route))
        .append(complete ? "\n" : " cut\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace inflight::proxy
