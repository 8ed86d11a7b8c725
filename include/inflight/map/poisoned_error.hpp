#pragma once

#include <stdexcept>

namespace inflight {

/// Thrown by every operation of an `InflightMap` whose lock is poisoned: an earlier operation
/// threw while holding it (a factory threw, or a clean-up met an aborted fetch).
class PoisonedError : public std::runtime_error {
public:
    PoisonedError() : std::runtime_error("inflight map mutex poisoned") {}
};

/// Thrown when a factory calls an operation of the map that is invoking it. The map's lock is
/// not re-entrant, so the call would otherwise deadlock.
class ReentrantCallError : public std::logic_error {
public:
    ReentrantCallError()
        : std::logic_error(
              "inflight map: a factory called back into the map that is invoking it; the map's "
              "lock is not re-entrant, so a factory may only create its fetch") {}
};

}  // namespace inflight
