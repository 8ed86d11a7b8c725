#pragma once

#include <utility>

namespace inflight::runtime::detail {

// An owning pointer to an object that counts its own references through `add_ref()` and
// `release()` (the last release frees it). One word, where a std::shared_ptr takes two: wake
// targets sit in every suspended waiter, so their size is the size of a parked call.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    // Takes over one reference that the caller already holds.
    static Ref adopt(T* object) noexcept { return Ref(object); }
    // Takes a new reference on `object`.
    static Ref share(T* object) noexcept {
        if (object) object->add_ref();
        return Ref(object);
    }

    Ref(const Ref& other) noexcept : object_(other.object_) {
        if (object_) object_->add_ref();
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_) object_->release();
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives up the reference without releasing it.
    T* leak() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Ref(T* object) noexcept : object_(object) {}

    T* object_ = nullptr;
};

}  // namespace inflight::runtime::detail
