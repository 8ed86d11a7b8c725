#pragma once

#include <type_traits>
#include <utility>

namespace inflight::combinators::detail {

// The awaiter that `co_await std::move(a)` uses for an awaitable `A`: the result of its member or
// free operator co_await, or `A` itself.
template <class A>
decltype(auto) get_awaiter(A&& awaitable) {
    if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
        return std::forward<A>(awaitable).operator co_await();
    } else if constexpr (requires { operator co_await(std::forward<A>(awaitable)); }) {
        return operator co_await(std::forward<A>(awaitable));
    } else {
        return std::forward<A>(awaitable);
    }
}

// What `co_await std::move(a)` yields for an awaitable of type `A`.
template <class A>
using await_result_t =
    decltype(std::declval<decltype(get_awaiter(std::declval<A>()))&>().await_resume());

}  // namespace inflight::combinators::detail
