#pragma once

#include <stdexcept>

namespace inflight {

/// The exception of a fetch whose factory returned an empty task (default-constructed or moved
/// from), which can never yield an outcome. Like a broken promise, it ends that fetch alone:
/// every caller of the fetch rethrows it, the entry goes, and the map stays usable.
class EmptyFetchError : public std::logic_error {
public:
    EmptyFetchError()
        : std::logic_error(
              "inflight map: the factory returned an empty task (default-constructed or moved "
              "from), which can never yield an outcome") {}
};

}  // namespace inflight
