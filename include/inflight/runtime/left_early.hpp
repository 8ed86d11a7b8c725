#pragma once

#include <stdexcept>

namespace inflight::runtime {

/// Thrown to one waiter whose deadline passed before the awaited outcome arrived. Only that
/// waiter leaves; whatever it waited for goes on for everyone else.
class TimedOut : public std::runtime_error {
public:
    TimedOut() : std::runtime_error("wait timed out: the deadline passed before the outcome") {}
};

/// Thrown to one waiter whose stop token was stopped before the awaited outcome arrived. Only
/// that waiter leaves; whatever it waited for goes on for everyone else.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("wait cancelled: a stop was requested before the outcome") {}
};

}  // namespace inflight::runtime
