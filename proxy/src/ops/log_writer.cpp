#include "ops/log_writer.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace inflight::proxy {

namespace {

int open_for_append(const std::string& path) {
    // `O_APPEND` puts every write at the current end of the file, even when another process writes
    // to it too. On failure the result is -1 and `errno` tells why.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Writes all of `data`, or fails.
bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // Interrupted by a signal before anything was written: the same bytes are tried again.
        // After a partial write, say 60 of 100 bytes, the loop goes on with the remaining 40.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct LogWriter::State {
    const std::size_t max_queued_bytes;
    int fd = -1;  // only the thread touches it once it runs

    std::mutex mutex;
    std::condition_variable wake;      // lines queued, a reopen asked, or stop
    std::condition_variable finished;  // the thread has written everything and ends
    std::deque<std::string> queue;     // guarded by mutex, as are the fields below
    std::size_t queued_bytes = 0;
    std::string path;    // `-` for stderr
    int handed_fd = -1;  // a file `reopen_as` opened, for the thread to write to next
    bool reopen = false;
    bool stop = false;
    bool done = false;
    std::atomic<std::uint64_t> dropped{0};

    State(std::string p, std::size_t max) : max_queued_bytes(max), path(std::move(p)) {}
    ~State() {
        if (fd > 2) ::close(fd);
        if (handed_fd > 2) ::close(handed_fd);
    }

    // Starts writing to `fresh`; stderr is never closed.
    void switch_to(int fresh) {
        if (fd > 2) ::close(fd);
        fd = fresh;
    }

    void reopen_file(const std::string& path_now) {
        if (path_now == "-") return;
        const int fresh = open_for_append(path_now);
        if (fresh < 0) {
            // Keep writing where the lines went so far, and say why there.
            const std::string why = "inflight-proxy: cannot reopen the log " + path_now + ": " +
                                    std::generic_category().message(errno) +
                                    "; still writing to the file it had open\n";
            (void)write_all(fd, why);
            return;
        }
        switch_to(fresh);
    }

    void run() {
        std::string batch;
        for (;;) {
            std::size_t lines = 0;
            bool reopen_now = false;
            int handed = -1;
            std::string path_now;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stop || reopen || handed_fd >= 0 || !queue.empty(); });
                if (queue.empty() && !reopen && handed_fd < 0 && stop) break;
                batch.clear();
                for (auto& line : queue) batch += line;
                lines = queue.size();
                queue.clear();
                queued_bytes = 0;
                reopen_now = std::exchange(reopen, false);
                handed = std::exchange(handed_fd, -1);
                if (reopen_now) path_now = path;
            }
            // A file handed over is already the new one; a reopen opens the current name again.
            if (handed >= 0)
                switch_to(handed);
            else if (reopen_now)
                reopen_file(path_now);
            if (!batch.empty() && !write_all(fd, batch))
                dropped.fetch_add(lines, std::memory_order_relaxed);
        }
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    }
};

LogWriter::LogWriter(std::string path, std::size_t max_queued_bytes)
    : state_(std::make_shared<State>(std::move(path), max_queued_bytes)) {
    if (state_->path == "-") {
        state_->fd = STDERR_FILENO;
    } else {
        state_->fd = open_for_append(state_->path);
        if (state_->fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open the log " + state_->path);
    }
    std::thread([state = state_] { state->run(); }).detach();
}

// The wait releases the lock, letting the thread drain the queue.
LogWriter::~LogWriter() {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_one();
    // Long enough for any reader that reads; a reader that does not must not hold the exit.
    state_->finished.wait_for(lock, std::chrono::seconds(2), [&] { return state_->done; });
}

void LogWriter::write(std::string line) {
    {
        std::lock_guard lock(state_->mutex);
        // The new line is the one dropped, not an older one. With a bound of 1000 and 900 bytes
        // queued, a line of 100 still fits and one of 101 does not.
        if (state_->queued_bytes + line.size() > state_->max_queued_bytes) {
            state_->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        state_->queued_bytes += line.size();
        state_->queue.push_back(std::move(line));
    }
    state_->wake.notify_one();
}

void LogWriter::reopen_as(const std::string& path) {
    const int fresh = path == "-" ? STDERR_FILENO : open_for_append(path);
    if (fresh < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open the log " + path);
    int unused = -1;
    {
        std::lock_guard lock(state_->mutex);
        state_->path = path;
        unused = std::exchange(state_->handed_fd, fresh);
    }
    if (unused > 2) ::close(unused);
    state_->wake.notify_one();
}

void LogWriter::reopen() {
    {
        std::lock_guard lock(state_->mutex);
        // A flag rather than a count: several requests before the thread wakes cause one
        // reopening.
        state_->reopen = true;
    }
    state_->wake.notify_one();
}

std::uint64_t LogWriter::dropped() const noexcept {
    // Relaxed is enough for a counter that orders no other data.
    return state_->dropped.load(std::memory_order_relaxed);
}

}  // namespace inflight::proxy
