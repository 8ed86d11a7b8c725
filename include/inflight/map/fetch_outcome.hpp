#pragma once

#include <cassert>
#include <memory>
#include <utility>
#include <variant>

#include "inflight/map/fetch_result.hpp"

namespace inflight {

/// The outcome of one fetch, as every caller of it receives it: the fetched bytes (possibly
/// empty), or a shared handle to the fetch's error.
///
/// Copying copies the bytes but only shares the error: every caller of a failed fetch refers to
/// one and the same `E`, which is never copied and only read.
template <class E>
class FetchOutcome {
public:
    static FetchOutcome success(Bytes bytes) { return FetchOutcome(std::move(bytes)); }
    static FetchOutcome failure(std::shared_ptr<const E> error) {
        assert(error && "a failure refers to an error");
        return FetchOutcome(std::move(error));
    }

    bool is_ok() const noexcept { return value_.index() == 0; }
    bool is_err() const noexcept { return value_.index() == 1; }

    /// The bytes of a success. Throws std::bad_variant_access for a failure.
    const Bytes& bytes() const& { return std::get<0>(value_); }
    Bytes bytes() && { return std::get<0>(std::move(value_)); }
    /// The shared error of a failure. Throws std::bad_variant_access for a success.
    const std::shared_ptr<const E>& error() const { return std::get<1>(value_); }

private:
    explicit FetchOutcome(Bytes bytes) : value_(std::in_place_index<0>, std::move(bytes)) {}
    explicit FetchOutcome(std::shared_ptr<const E> error)
        : value_(std::in_place_index<1>, std::move(error)) {}

    std::variant<Bytes, std::shared_ptr<const E>> value_;
};

}  // namespace inflight
