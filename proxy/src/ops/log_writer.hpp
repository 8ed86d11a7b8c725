#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace inflight::proxy {

/// Lines written to a file or stderr by a thread of their own, so that a request never waits
/// for a log: `write` queues a line and returns; when the queue holds `max_queued_bytes`, the
/// line is dropped and counted instead (a log reader that stops reading costs its lines, not
/// the requests). Memory is bounded by twice `max_queued_bytes`: the queue, and the batch being
/// written.
class LogWriter {
public:
    static constexpr std::size_t kDefaultMaxQueuedBytes = 1024 * 1024;

    /// `path` `-` is stderr; a file is opened for appending, and created if missing. Throws
    /// std::system_error, naming the file, when it cannot be opened.
    explicit LogWriter(std::string path, std::size_t max_queued_bytes = kDefaultMaxQueuedBytes);
    /// Writes what is queued. A reader that stalls at exit is given a moment, then left behind:
    /// the process must be able to end.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    /// Queues `line` (which ends with its newline); never blocks on the output. Any thread.
    void write(std::string line);
    /// The file is opened again by name before the next write (after log rotation renamed
    /// it); stderr is left as it is. Any thread, a signal handler's included when run by Asio.
    void reopen();
    /// Writes to `path` (`-`: stderr) from the next batch on, and reopens that name from then on
    /// (a reload that moved the log). The file is opened here: throws std::system_error, naming
    /// it, and keeps writing where it did, when it cannot be opened. Any thread.
    void reopen_as(const std::string& path);
    /// Lines dropped because the queue was full, or because their write failed.
    std::uint64_t dropped() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
};

}  // namespace inflight::proxy
