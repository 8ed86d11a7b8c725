#pragma once

#include <string>

namespace inflight::tests {

/// The error type of every map in the scenarios. Only the first factory of
/// `error_does_not_latch` makes one, holding "boom"; nothing reads it.
struct TestError {
    std::string message;
};

}  // namespace inflight::tests
