#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inflight/runtime/join_handle.hpp"
#include "inflight/runtime/task.hpp"

namespace inflight::tests {

/// A failed check: the scenario aborts with this message.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The printed form of a checked value: a count in decimal, bytes as "[1, 2, 3]".
inline std::string printed(std::size_t count) {
    return std::to_string(count);
}
inline std::string printed(const std::vector<std::uint8_t>& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

/// Truth check: fails with "assertion failed: " and the condition's text.
inline void check_true(bool condition, std::string_view text) {
    if (!condition) throw CheckFailure("assertion failed: " + std::string(text));
}

/// Truth check of `condition`, quoting its source text.
#define INFLIGHT_CHECK(condition) \
    ::inflight::tests::check_true(static_cast<bool>(condition), #condition)

/// The message of an equality check that failed.
inline std::string equality_failure(const std::string& left, const std::string& right,
                                    std::string_view message) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty()) text += ": " + std::string(message);
    return text + "\n  left: " + left + "\n right: " + right;
}

/// Equality check: the received value (left) against the expected one (right).
template <class T>
void check_eq(const T& left, const T& right, std::string_view message = {}) {
    if (!(left == right))
        throw CheckFailure(equality_failure(printed(left), printed(right), message));
}

/// Join check: the task's output, or a failure "task panicked: " and the join error.
template <class T>
runtime::Task<T> joined(runtime::JoinHandle<T> handle) {
    try {
        co_return co_await std::move(handle);
    } catch (const runtime::JoinError& error) {
        throw CheckFailure("task panicked: " + std::string(error.what()));
    }
}

}  // namespace inflight::tests
