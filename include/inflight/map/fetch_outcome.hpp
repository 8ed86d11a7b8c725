#pragma once

#include <cassert>
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "inflight/map/fetch_result.hpp"
#include "inflight/map/role.hpp"

namespace inflight {

template <class E, class T, class Key, class Hash>
class InflightMap;

namespace detail {
struct OutcomeRole;
}  // namespace detail

/// The outcome of one fetch, as every caller of it receives it: the fetched value (bytes by
/// default, possibly empty), or a shared handle to the fetch's error.
///
/// Copying copies the value but only shares the error: every caller of a failed fetch refers to
/// one and the same `E`, which is never copied and only read. A value that is large, or that
/// cannot be copied, is shared the same way by making `T` a `std::shared_ptr<const X>`.
template <class E, class T = Bytes>
class FetchOutcome {
    static_assert(std::copy_constructible<T>,
                  "every caller of a fetch receives its own copy of the value, so T must be "
                  "copy-constructible; to share a move-only or large value, make T a "
                  "std::shared_ptr<const X>");

public:
    using value_type = T;
    using error_type = E;

    static FetchOutcome success(T value) { return FetchOutcome(std::move(value)); }
    static FetchOutcome failure(std::shared_ptr<const E> error) {
        assert(error && "a failure refers to an error");
        return FetchOutcome(std::move(error));
    }

    bool is_ok() const noexcept { return value_.index() == 0; }
    bool is_err() const noexcept { return value_.index() == 1; }

    /// The value of a success. Throws std::bad_variant_access for a failure.
    const T& value() const& { return std::get<0>(value_); }
    T value() && { return std::get<0>(std::move(value_)); }
    /// The bytes of a success, for the default value type. Throws std::bad_variant_access for a
    /// failure.
    const T& bytes() const& requires std::same_as<T, Bytes> { return value(); }
    T bytes() && requires std::same_as<T, Bytes> { return std::move(*this).value(); }
    /// The shared error of a failure. Throws std::bad_variant_access for a success.
    const std::shared_ptr<const E>& error() const { return std::get<1>(value_); }

    /// Whether the caller that received this outcome from a map started the fetch or joined
    /// it; set on each caller's own copy. An outcome made outside a map says `started`.
    Role role() const noexcept { return role_; }

private:
    template <class, class, class, class>
    friend class InflightMap;
    friend struct detail::OutcomeRole;

    explicit FetchOutcome(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    explicit FetchOutcome(std::shared_ptr<const E> error)
        : value_(std::in_place_index<1>, std::move(error)) {}

    // The role lies in the variant's tail padding, so that it costs a pending caller nothing:
    // an outcome of bytes is 32 bytes, as it was without the role.
    [[no_unique_address]] std::variant<T, std::shared_ptr<const E>> value_;
    Role role_ = Role::started;
};

namespace detail {

// Sets the role on one caller's copy of an outcome, for the front ends that deliver it.
struct OutcomeRole {
    template <class E, class T>
    static void set(FetchOutcome<E, T>& outcome, Role role) noexcept {
        outcome.role_ = role;
    }
};

}  // namespace detail

}  // namespace inflight
