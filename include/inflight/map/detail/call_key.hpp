#pragma once

#include <cstdint>
#include <string_view>

namespace inflight::detail {

// The key of one pending call and a 32-bit word beside it (the call's relocation tag until its
// look-up, then the key's hash). Any view is held by value; a string's bytes are borrowed, as a
// pointer and a 32-bit length that share a word with the hash, so that a parked call on a URL
// takes 64 bytes.
template <class View>
class CallKey {
public:
    CallKey(const View& view, std::uint32_t tag) : view_(view), word(tag) {}

    const View& view() const noexcept { return view_; }

private:
    View view_;

public:
    std::uint32_t word;
};

template <>
class CallKey<std::string_view> {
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
