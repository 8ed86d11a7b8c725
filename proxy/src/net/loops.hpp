#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace inflight::proxy {

/// The server's event loops: one io_context per thread, each run by that thread alone, so that
/// whatever a connection does (its reads, its waits, the fetch it starts, the origin connection
/// that fetch uses) runs on the thread that accepted it, with no strand and no lock of its own.
/// Posting to another loop stays safe (Asio's scheduler keeps its locks with a concurrency hint
/// of 1), for the few hand-offs that cross loops: an answer that completes a joiner on another
/// loop, a shutdown.
class Loops {
public:
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < (count ? count : 1); ++i)
            loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::size_t size() const noexcept { return loops_.size(); }
    boost::asio::io_context& operator[](std::size_t i) noexcept { return *loops_[i]; }
    /// The loop that runs on the thread calling `run`: signals, the admin listener and the
    /// fleet's own timers live there.
    boost::asio::io_context& first() noexcept { return *loops_.front(); }

    /// Runs every loop, the first on the calling thread and each other on a thread of its own,
    /// until each has run out of work.
    void run() {
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < loops_.size(); ++i)
            threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
        loops_.front()->run();
        for (auto& t : threads) t.join();
    }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
};

}  // namespace inflight::proxy
