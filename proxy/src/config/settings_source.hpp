#pragma once

#include "config/settings.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace inflight::proxy {

/// The settings in force: one immutable value, replaced whole by a reload. A request takes the
/// value when it starts and keeps it to its end, so a reload applies to new requests only.
/// Any thread.
class SettingsSource {
public:
    explicit SettingsSource(std::shared_ptr<const Settings> first) : current_(std::move(first)) {}

    std::shared_ptr<const Settings> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    void replace(std::shared_ptr<const Settings> next) {
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
        generation_.fetch_add(1, std::memory_order_release);
    }

    /// Makes `held` the current value if a reload replaced it since `seen` was taken: one
    /// atomic read when none did, so a connection can ask before each of its requests without
    /// every thread taking the lock.
    void refresh(std::shared_ptr<const Settings>& held, std::uint64_t& seen) const {
        const std::uint64_t now = generation_.load(std::memory_order_acquire);
        if (held && now == seen) return;
        std::lock_guard lock(mutex_);
        held = current_;
        seen = generation_.load(std::memory_order_relaxed);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Settings> current_;   // guarded by mutex_
    std::atomic<std::uint64_t> generation_{0};  // replacements so far; written under mutex_
};

}  // namespace inflight::proxy
