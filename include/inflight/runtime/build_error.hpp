#pragma once

#include <string>
#include <system_error>

namespace inflight::runtime {

/// Thrown by `Builder::build()` when the runtime cannot be built; `what()` says what could not be
/// had and why (for example "could not create the epoll instance: Too many open files").
class BuildError : public std::system_error {
public:
    BuildError(int error_number, const std::string& what)
        : std::system_error(error_number, std::generic_category(), what) {}
};

}  // namespace inflight::runtime
