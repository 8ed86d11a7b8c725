#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

namespace inflight {

/// The bytes behind a URL.
using Bytes = std::vector<std::uint8_t>;

/// What a fetch yields: the bytes, or an error of type `E`. In a factory's coroutine,
/// `co_return Bytes{1, 2, 3};` succeeds and `co_return MyError{"boom"};` fails.
template <class E>
requires(!std::is_same_v<std::remove_cvref_t<E>, Bytes>) using FetchResult = std::variant<Bytes, E>;

}  // namespace inflight
