/*
 * Keeps the process's error log and writes timestamped lines to it from any thread. The log
 * functions go through `write_line`, which takes the writer from `current` and falls back to
 * stderr when no log is open. `g_mutex` guards only the pointer and is not held while a line is
 * written.
 */
#include "ops/error_log.hpp"

#include "ops/log_writer.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

namespace inflight::proxy {
namespace {

// One log per process, opened and closed by main around serving.
std::mutex g_mutex;
std::shared_ptr<LogWriter> g_writer;  // guarded by g_mutex

// Returns a shared copy, so a writer in use survives a concurrent close or replacement.
std::shared_ptr<LogWriter> current() {
    std::lock_guard lock(g_mutex);
    return g_writer;
}

}  // namespace

void open_error_log(const std::string& path) {
    // Built before the lock is taken: if this throws, the previous log stays in place.
    auto writer = std::make_shared<LogWriter>(path);
    std::lock_guard lock(g_mutex);
    g_writer = std::move(writer);
}

void close_error_log() {
    std::shared_ptr<LogWriter> writer;
    {
        std::lock_guard lock(g_mutex);
        // Swapped out so that the writer's destructor runs after the lock is released.
        writer.swap(g_writer);
    }
}

void reopen_error_log() {
    if (auto writer = current()) writer->reopen();
}

std::uint64_t error_log_dropped() {
    auto writer = current();
    return writer ? writer->dropped() : 0;
}

namespace {

void write_line(std::string_view level, std::string_view what) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char when[32];
    const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line(when, n);
    line.append(" [").append(level).append("] ");
    // Keeps one message on one line.
    for (char c : what) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    line += '\n';
    if (auto writer = current())
        writer->write(std::move(line));
    else
        std::fputs(line.c_str(), stderr);
}

}  // namespace

void log_error(std::string_view what) {
    write_line("error", what);
}

void log_notice(std::string_view what) {
    write_line("notice", what);
}

void log_exception(std::string_view what, std::exception_ptr error) {
    // Null means a normal end.
    if (!error) return;
    std::string line(what);
    line += " ended by an exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        line += ": ";
        line += e.what();
    } catch (...) {
    }
    log_error(line);
}

}  // namespace inflight::proxy
