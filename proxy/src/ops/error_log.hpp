#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// The process's error log: what went wrong, in words (`2026-12-15T10:00:00Z [error] upstream
/// 127.0.0.1:9000: connect: Connection refused`). Until `open_error_log`, and after
/// `close_error_log`, lines go straight to stderr; while open, through a `LogWriter`, so that
/// an error never waits for a stalled reader.
void open_error_log(const std::string& path);  // throws std::system_error
void close_error_log();
void reopen_error_log();
std::uint64_t error_log_dropped();

/// Writes one line; `what` has no newline (a control character in it is written as `?`). Any
/// thread.
void log_error(std::string_view what);
/// Writes one line of what the process did, as `[notice]`: it started (version, listeners,
/// threads), reloaded, reopened its logs, began to stop, stopped.
void log_notice(std::string_view what);

/// Writes "`what` ended by an exception: ..." when `error` holds one. The completion handler of
/// every spawned coroutine passes its exception here: one escaping into io_context::run would
/// end that thread.
void log_exception(std::string_view what, std::exception_ptr error);

}  // namespace inflight::proxy
