#pragma once

#include "config/settings.hpp"
#include "ops/log_writer.hpp"
#include "ops/route.hpp"
#include "ops/upstream_exchange.hpp"

#include <boost/beast/http/message.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// What the access log records of one request.
struct AccessRecord {
    std::string_view peer;                            // the client's address
    const http::request_header<>* request = nullptr;  // null when no request line was read
    unsigned status = 0;                              // 0: nothing was answered
    std::size_t body_bytes = 0;                       // of the answer's body, written to the client
    bool complete = true;                             // false: the answer was cut short
    std::chrono::steady_clock::duration took{};
    Route route = Route::rejected;
    const UpstreamExchange* upstream = nullptr;  // the request's own exchange, if it made one
};

/// One line per request, in one of two formats (`--access-log-format`). `combined`, the
/// combined log format with two fields added:
///
///     PEER - - [15/Dec/2026:10:00:00 +0000] "GET /x HTTP/1.1" 200 1234 "REFERER" "AGENT" 12ms
///     fetched
///
/// STATUS is `-` when nothing was answered; BYTES is the body's bytes written to the client
/// (`-` for none), as combined's `%b` is, and ` cut` ends the line of an answer cut short (the
/// client left or stopped reading). Control characters and quotes from a client become `?`,
/// so that a client cannot forge or break lines. `json`, one object per line:
///
///     {"time":"2026-12-15T10:00:00.000Z","client":"1.2.3.4","method":"GET","target":"/x",
///     "protocol":"HTTP/1.1","status":200,"body_bytes":1234,"referer":null,"user_agent":"AGENT",
///     "duration":0.012,"route":"fetched","complete":true,"upstream_addr":"127.0.0.1:8000",
///     "upstream_status":200,"upstream_duration":0.011}
///
/// with every string escaped as JSON (`json_text.hpp`), `null` for what is absent, and the
/// `upstream_*` fields only for a request that made an exchange of its own (fetched, passed,
/// peer; `upstream_status` null when the server answered nothing). Durations in seconds. The
/// time is when the line is written, in UTC. Lines are written by a thread of their own
/// (`LogWriter`): a stalled reader drops lines, never holds a request.
class AccessLog {
public:
    using Format = Settings::LogFormat;

    /// No log (`--no-access-log`) until a reload turns it on.
    AccessLog() : writer_(std::make_unique<LogWriter>("-")), on_(false) {}
    /// A log to `path` (`-`: stderr). Throws std::system_error when the file cannot be opened.
    explicit AccessLog(const std::string& path)
        : writer_(std::make_unique<LogWriter>(path)), on_(true) {}

    bool enabled() const noexcept { return on_.load(std::memory_order_relaxed); }
    /// Any thread; `how` is the request's settings' format.
    void write(const AccessRecord& record, Format how) const;
    void reopen() const { writer_->reopen(); }
    /// What a reload asks for: a log to `path`, or none. Throws std::system_error, and changes
    /// nothing, when the file cannot be opened. Any thread.
    void redirect(bool on, const std::string& path) const {
        if (on) writer_->reopen_as(path);
        on_.store(on, std::memory_order_relaxed);
    }
    std::uint64_t dropped() const noexcept { return writer_->dropped(); }

    /// The line `write` queues, at `now`.
    static std::string format(const AccessRecord& record, Format how,
                              std::chrono::system_clock::time_point now);

private:
    std::unique_ptr<LogWriter> writer_;
    // Whether lines are written; a reload turns it. Lines already queued are written anyway.
    mutable std::atomic<bool> on_;
};

}  // namespace inflight::proxy
