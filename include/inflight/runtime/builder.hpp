#pragma once

#include "inflight/runtime/build_error.hpp"
#include "inflight/runtime/runtime.hpp"

namespace inflight::runtime {

/// Configures and builds a single-threaded `Runtime`.
///
/// Drivers are off until enabled: `enable_time()` for `sleep`, `enable_io()` for readiness
/// waits. `build()` yields the runtime or throws `BuildError`.
class Builder {
public:
    /// A builder for a runtime that runs every task on the thread that calls `block_on`.
    static Builder new_current_thread() noexcept { return Builder(); }

    Builder& enable_io() noexcept {
        io_ = true;
        return *this;
    }
    Builder& enable_time() noexcept {
        time_ = true;
        return *this;
    }
    Builder& enable_all() noexcept { return enable_io().enable_time(); }

    Runtime build() const;

private:
    Builder() = default;
    bool io_ = false;
    bool time_ = false;
};

}  // namespace inflight::runtime
