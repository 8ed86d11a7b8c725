#pragma once

#include "ops/log_writer.hpp"
#include "ops/route.hpp"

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

/// One line per request, in the combined log format with two fields added:
///
///     PEER - - [15/Dec/2026:10:00:00 +0000] "GET /x HTTP/1.1" 200 1234 "REFERER" "AGENT" 12ms
///     fetched
///
/// STATUS is `-` when nothing was answered; BYTES is what was written to the client for the
/// request, status line and headers included, and ` cut` ends the line of an answer cut short
/// (the client left or stopped reading). The time is when the line is written, in UTC. Lines
/// are written by a thread of their own (`LogWriter`): a stalled reader drops lines, never
/// holds a request. Control characters and quotes from a client become `?`, so that a client
/// cannot forge or break lines.
class AccessLog {
public:
    /// No log (`--no-access-log`) until a reload turns it on.
    AccessLog() : writer_(std::make_unique<LogWriter>("-")), on_(false) {}
    /// A log to `path` (`-`: stderr). Throws std::system_error when the file cannot be opened.
    explicit AccessLog(const std::string& path)
        : writer_(std::make_unique<LogWriter>(path)), on_(true) {}

    bool enabled() const noexcept { return on_.load(std::memory_order_relaxed); }
    /// `request` is null when no request line was read.
    void write(std::string_view peer, const http::request_header<>* request, unsigned status,
               std::size_t bytes_written, bool complete, std::chrono::steady_clock::duration took,
               Route route) const;
    void reopen() const { writer_->reopen(); }
    /// What a reload asks for: a log to `path`, or none. Throws std::system_error, and changes
    /// nothing, when the file cannot be opened. Any thread.
    void redirect(bool on, const std::string& path) const {
        if (on) writer_->reopen_as(path);
        on_.store(on, std::memory_order_relaxed);
    }
    std::uint64_t dropped() const noexcept { return writer_->dropped(); }

    /// The line `write` queues, at `now`.
    static std::string format(std::string_view peer, const http::request_header<>* request,
                              unsigned status, std::size_t bytes_written, bool complete,
                              std::chrono::steady_clock::duration took, Route route,
                              std::chrono::system_clock::time_point now);

private:
    std::unique_ptr<LogWriter> writer_;
    // Whether lines are written; a reload turns it. Lines already queued are written anyway.
    mutable std::atomic<bool> on_;
};

}  // namespace inflight::proxy
