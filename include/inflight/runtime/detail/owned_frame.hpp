#pragma once

#include <coroutine>
#include <utility>

namespace inflight::runtime::detail {

// The sole owner of a coroutine frame: destroys it, suspended or finished, with itself. Move-only,
// so that every frame has exactly one owner that a reader can name from the types.
template <class Promise = void>
class OwnedFrame {
public:
    OwnedFrame() noexcept = default;
    explicit OwnedFrame(std::coroutine_handle<Promise> frame) noexcept : frame_(frame) {}
    OwnedFrame(OwnedFrame&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    OwnedFrame& operator=(OwnedFrame other) noexcept {
        std::swap(frame_, other.frame_);
        return *this;
    }
    ~OwnedFrame() {
        if (frame_) destroy(frame_.address());
    }

    explicit operator bool() const noexcept { return static_cast<bool>(frame_); }
    std::coroutine_handle<Promise> get() const noexcept { return frame_; }
    // Gives the frame up: the caller destroys it.
    std::coroutine_handle<Promise> release() noexcept { return std::exchange(frame_, {}); }

private:
    // Out of line on purpose. A task keeps its result and its spawn state in front of its frame,
    // in the memory its promise's operator new allocates. Clang, optimising, may place the frame
    // of a task that is created and destroyed within one coroutine inside that coroutine's own
    // frame, skipping operator new, once it sees the destruction: the memory in front would then
    // be the enclosing frame's. Hiding the destruction from the caller keeps every frame on the
    // heap.
    [[gnu::noinline]] static void destroy(void* frame) noexcept {
        std::coroutine_handle<>::from_address(frame).destroy();
    }

    std::coroutine_handle<Promise> frame_;
};

}  // namespace inflight::runtime::detail
