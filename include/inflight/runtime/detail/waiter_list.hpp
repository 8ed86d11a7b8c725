#pragma once

#include <cassert>
#include <vector>

#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

// A suspended coroutine waiting for an event. It lives in the waiter's frame (inside its awaiter);
// the event's owner links it into a WaiterList under the owner's lock.
struct WaiterNode {
    WaiterNode* prev = nullptr;
    WaiterNode* next = nullptr;
    WakeTarget target;

    bool linked() const noexcept { return next != nullptr; }
};

// An intrusive FIFO list of waiters. Not synchronised: the owner of the event locks around it.
class WaiterList {
public:
    WaiterList() noexcept { head_.prev = head_.next = &head_; }
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;

    bool empty() const noexcept { return head_.next == &head_; }

    void push_back(WaiterNode& node) noexcept {
        assert(!node.linked() && "a waiter is linked once at a time");
        node.prev = head_.prev;
        node.next = &head_;
        head_.prev->next = &node;
        head_.prev = &node;
    }

    void remove(WaiterNode& node) noexcept {
        if (!node.linked()) return;
        node.prev->next = node.next;
        node.next->prev = node.prev;
        node.prev = node.next = nullptr;
    }

    // Unlinks every waiter, first to last, moving its target out. Once this returns, no node is
    // touched again, so a waiter's frame may die on its own thread while the targets are woken.
    std::vector<WakeTarget> take_all() {
        std::vector<WakeTarget> targets;
        while (!empty()) {
            WaiterNode& node = *head_.next;
            remove(node);
            targets.push_back(std::move(node.target));
        }
        return targets;
    }

private:
    WaiterNode head_;  // sentinel
};

}  // namespace inflight::runtime::detail
