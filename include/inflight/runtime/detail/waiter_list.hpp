#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

#include "inflight/runtime/detail/wake_target.hpp"

namespace inflight::runtime::detail {

// A suspended coroutine waiting for an event. It lives in the waiter's frame (inside its awaiter);
// the event's owner links it into a WaiterList under the owner's lock. linked() too is read
// only under that lock: a wake-up unlinks the node and then moves its target out, and the
// waiter's frame must not die between the two.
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
        ++size_;
    }

    void remove(WaiterNode& node) noexcept {
        if (!node.linked()) return;
        node.prev->next = node.next;
        node.next->prev = node.prev;
        node.prev = node.next = nullptr;
        --size_;
    }

    std::size_t size() const noexcept { return size_; }

    // Unlinks every waiter, first to last, moving its target out. Once this returns, no node is
    // touched again, so a waiter's frame may die on its own thread while the targets are woken.
    std::vector<WakeTarget> take_all() {
        // The nodes lie in frames all over the heap, and each one's address is in the one
        // before it. Walking from both ends at once keeps two of those cache misses in flight;
        // the count places each target where it belongs, in one allocation of the exact size.
        std::vector<WakeTarget> targets(size_);
        std::size_t first = 0;
        std::size_t last = size_;
        WaiterNode* front = head_.next;
        WaiterNode* back = head_.prev;
        while (first < last) {
            WaiterNode* const after_front = front->next;
            WaiterNode* const before_back = back->prev;
            targets[first++] = take(*front);
            if (first == last) break;
            targets[--last] = take(*back);
            front = after_front;
            back = before_back;
        }
        head_.prev = head_.next = &head_;
        size_ = 0;
        return targets;
    }

    // Unlinks every waiter, first to last, leaving each one's target in its node for the
    // caller, which still holds the owner's lock, to take.
    std::vector<WaiterNode*> unlink_all() {
        std::vector<WaiterNode*> nodes;
        nodes.reserve(size_);
        for (WaiterNode* node = head_.next; node != &head_;) {
            WaiterNode* const next = node->next;
            node->prev = node->next = nullptr;
            nodes.push_back(node);
            node = next;
        }
        head_.prev = head_.next = &head_;
        size_ = 0;
        return nodes;
    }

private:
    static WakeTarget take(WaiterNode& node) noexcept {
        node.prev = node.next = nullptr;
        return std::move(node.target);
    }

    WaiterNode head_;  // sentinel
    std::size_t size_ = 0;
};

}  // namespace inflight::runtime::detail
