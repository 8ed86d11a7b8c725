#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace inflight::runtime {

/// Thrown by awaiting a `JoinHandle` whose task did not produce its output: it threw, or its
/// runtime shut down first. `what()` names the task and the original exception's message, such as
/// "task 3 threw: boom".
class JoinError : public std::runtime_error {
public:
    JoinError(const std::string& what, std::exception_ptr original)
        : std::runtime_error(what), original_(std::move(original)) {}

    /// The exception that ended the task; null when the task was cancelled.
    const std::exception_ptr& original() const noexcept { return original_; }
    bool is_cancelled() const noexcept { return !original_; }

private:
    std::exception_ptr original_;
};

}  // namespace inflight::runtime
