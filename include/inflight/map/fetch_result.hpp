#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

namespace inflight {

/// The bytes behind a URL: the value a fetch yields unless the map is given another type.
using Bytes = std::vector<std::uint8_t>;

/// What a fetch yields: its value (bytes by default), or an error of type `E`. In a factory's
/// coroutine, `co_return Bytes{1, 2, 3};` succeeds and `co_return MyError{"boom"};` fails.
template <class E, class T = Bytes>
requires(!std::is_same_v<std::remove_cvref_t<E>, std::remove_cvref_t<T>>) using FetchResult =
    std::variant<T, E>;

}  // namespace inflight
