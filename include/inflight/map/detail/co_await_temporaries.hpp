#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace inflight::detail {

// GCC before 13 builds a braced aggregate or a lambda's closure that is created inside a
// `co_await` expression in one place of the frame, copies its bytes to another and destroys
// both at the end of the expression: whatever the object owns is freed twice. What the callee
// does with it cannot help, so such factories are refused at compile time. Objects built by a
// constructor are not copied this way, except as a member of another such aggregate (a call
// wrapped in the user's own awaitable): the call repairs that case itself (relocated_from).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
inline constexpr bool duplicates_aggregate_temporaries = true;
#else
inline constexpr bool duplicates_aggregate_temporaries = false;
#endif

// True for a lambda's closure type. Nothing standard tells; GCC names one "...<lambda(...)>".
template <class T>
constexpr bool is_closure() noexcept {
    const std::string_view function = __PRETTY_FUNCTION__;
    const std::size_t at = function.find("T = ");
    if (at == std::string_view::npos) return false;
    std::string_view type = function.substr(at + 4);
    type = type.substr(0, type.find_first_of(";]"));
    // A template over a closure type ends with "> >", a closure itself with ")>".
    return type.ends_with(")>") && type.find("<lambda(") != std::string_view::npos;
}

// A factory that this compiler would free twice when the caller builds it in the `co_await`
// expression: an aggregate or a closure that owns something.
template <class Factory>
inline constexpr bool duplicated_in_co_await =
    duplicates_aggregate_temporaries && !std::is_trivially_destructible_v<Factory> &&
    (std::is_aggregate_v<Factory> || is_closure<Factory>());

// Lets an object tell whether the compiler copied its bytes instead of constructing it in
// place: it keeps the low 32 bits of the address it was constructed (or moved) at. A mismatch
// happens only through the fault above, when the object was a member of an aggregate temporary;
// the original then lies in the same frame, so a 32-bit distance finds it, and the compiler
// destroys it only at the end of the expression, after the copy has been awaited.
inline std::uint32_t relocation_tag(const void* self) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(self));
}

// The object whose bytes were copied to `self`, or null when `self` was constructed in place.
template <class T>
T* relocated_from(T* self, std::uint32_t tag) noexcept {
    const std::uint32_t here = relocation_tag(self);
    if (here == tag) return nullptr;
    const auto distance = static_cast<std::intptr_t>(static_cast<std::int32_t>(tag - here));
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(self) +
                                static_cast<std::uintptr_t>(distance));
}

}  // namespace inflight::detail
