#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace inflight::detail {

// The key of one pending call and a 32-bit word beside it (the call's relocation tag until its
// look-up, then the key's hash). A trivially copyable view is held by value; any other is
// borrowed, as a URL's bytes are, since GCC before 13 may copy a call's bytes and destroy every
// copy (see co_await_temporaries.hpp): a pointer survives that, an owning view would be freed
// twice. A string's bytes are held as a pointer and a 32-bit length that share a word with the
// hash, so that a parked call on a URL takes 64 bytes.
template <class View, bool = std::is_trivially_copyable_v<View>>
class CallKey {
public:
    CallKey(const View& view, std::uint32_t tag) noexcept : view_(view), word(tag) {}

    const View& view() const noexcept { return view_; }

private:
    View view_;

public:
    std::uint32_t word;
};

// Borrowed: the caller keeps the view alive and unchanged until the call has ended.
template <class View>
class CallKey<View, false> {
public:
    CallKey(const View& view, std::uint32_t tag) noexcept : view_(&view), word(tag) {}

    const View& view() const noexcept { return *view_; }

private:
    const View* view_;

public:
    std::uint32_t word;
};

template <>
class CallKey<std::string_view, true> {
public:
    // Precondition: the text is less than 4 GiB.
    CallKey(std::string_view view, std::uint32_t tag) noexcept
        : data_(view.data()), size_(static_cast<std::uint32_t>(view.size())), word(tag) {}

    std::string_view view() const noexcept { return {data_, size_}; }

private:
    const char* data_;
    std::uint32_t size_;

public:
    std::uint32_t word;
};

}  // namespace inflight::detail
