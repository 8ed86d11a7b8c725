#include "fleet/peer_health.hpp"

#include <algorithm>

namespace inflight::proxy::fleet {

bool PeerHealth::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    switch (state_) {
        case State::up:
            return true;
        case State::trying:
            return false;
        case State::down:
            if (now < retry_at_) return false;
            state_ = State::trying;
            return true;
    }
    return false;
}

void PeerHealth::succeeded() {
    std::lock_guard lock(mutex_);
    state_ = State::up;
    interval_ = std::chrono::milliseconds(0);
}

void PeerHealth::failed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (state_ == State::up) ++times_down_;
    // A failure while already down (a request admitted before the first failure came back) does
    // not lengthen the interval: only a failed trial does.
    if (state_ == State::down) return;
    interval_ = interval_.count() == 0 ? settings_.first_retry
                                       : std::min(interval_ * 2, settings_.max_retry);
    state_ = State::down;
    retry_at_ = now + interval_;
}

bool PeerHealth::up() const {
    std::lock_guard lock(mutex_);
    return state_ == State::up;
}

std::uint64_t PeerHealth::times_down() const {
    std::lock_guard lock(mutex_);
    return times_down_;
}

}  // namespace inflight::proxy::fleet
