#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace inflight::proxy {

/// The open connections of a listener, so that a shutdown can reach each of them. A session
/// enters the set when it starts and stays in it while the entry it got lives. Once the set is
/// closed, no connection enters any more: a session that starts after the shutdown bounds its
/// own life.
/// Any thread.
template <class Connection>
class ConnectionSet {
public:
    class [[nodiscard]] Entry {
    public:
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() {
            if (!connection_) return;
            std::lock_guard lock(set_.mutex_);
            set_.open_.erase(connection_);
        }
        /// False when the set was closed: the session must end.
        explicit operator bool() const noexcept { return connection_ != nullptr; }

    private:
        friend class ConnectionSet;
        Entry(ConnectionSet& set, Connection* connection) : set_(set), connection_(connection) {}

        ConnectionSet& set_;
        Connection* connection_;
    };

    Entry enter(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        if (closed_) return Entry(*this, nullptr);
        open_.emplace(connection.get(), connection);
        return Entry(*this, connection.get());
    }

    /// Closes the set and calls `on_each` with each connection still open, under the set's lock:
    /// it should only post work to the connection's strand. Later calls do nothing.
    template <class OnEach>
    void close(OnEach&& on_each) {
        std::lock_guard lock(mutex_);
        if (std::exchange(closed_, true)) return;
        for (auto& [raw, weak] : open_)
            if (auto connection = weak.lock()) on_each(std::move(connection));
    }

private:
    std::mutex mutex_;
    bool closed_ = false;                                              // guarded
    std::unordered_map<Connection*, std::weak_ptr<Connection>> open_;  // guarded
};

}  // namespace inflight::proxy
