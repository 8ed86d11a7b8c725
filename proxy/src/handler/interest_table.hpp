#pragma once

#include "upstream/interest.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace inflight::proxy {

/// The clients waiting per coalescing key, so that the fetch of a key knows whether anybody
/// still wants it. An entry lives while a client waits or a fetch holds it.
class InterestTable {
public:
    /// The key's interest with one more client counted; the client holds it while it waits and
    /// then lets it go (`InterestHold`).
    std::shared_ptr<Interest> acquire(const std::string& key) {
        std::lock_guard lock(state_->mutex);
        auto& entry = state_->entries[key];
        std::shared_ptr<Interest> interest = entry.weak.lock();
        if (!interest) {
            // The entry goes with the last holder, unless a newer interest has taken its place.
            interest = std::shared_ptr<Interest>(new Interest, [state = state_, key](Interest* i) {
                {
                    std::lock_guard entries_lock(state->mutex);
                    auto it = state->entries.find(key);
                    if (it != state->entries.end() && it->second.raw == i) state->entries.erase(it);
                }
                delete i;
            });
            entry.weak = interest;
            entry.raw = interest.get();
        }
        interest->add();
        return interest;
    }

    /// The key's interest while some client holds it, without counting another; else null.
    std::shared_ptr<Interest> find(const std::string& key) const {
        std::lock_guard lock(state_->mutex);
        auto it = state_->entries.find(key);
        return it == state_->entries.end() ? nullptr : it->second.weak.lock();
    }

private:
    struct Entry {
        std::weak_ptr<Interest> weak;
        const Interest* raw = nullptr;
    };
    struct State {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// One client's place in an `Interest`, given up when the hold is reset or destroyed.
class InterestHold {
public:
    InterestHold() = default;
    explicit InterestHold(std::shared_ptr<Interest> interest) : interest_(std::move(interest)) {}
    InterestHold(InterestHold&& other) noexcept = default;
    InterestHold& operator=(InterestHold&& other) noexcept {
        reset();
        interest_ = std::move(other.interest_);
        return *this;
    }
    ~InterestHold() { reset(); }

    const std::shared_ptr<Interest>& get() const noexcept { return interest_; }
    void reset() {
        if (auto interest = std::move(interest_)) interest->remove();
    }

private:
    std::shared_ptr<Interest> interest_;
};

}  // namespace inflight::proxy
