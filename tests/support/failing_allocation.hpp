#pragma once

// Replaces the global allocation functions of a test program, so that a test can fail, or hold,
// one chosen allocation on one thread. Include it in one source file of the program only: it
// defines the replacements.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

// GCC's optimiser pairs `new` expressions with the free() inside the replaced operator delete
// below and calls them mismatched; they are not (the replaced operator new uses malloc).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace inflight::test_support {

// On this thread, the allocation of exactly `fail_allocation_of` bytes after `fail_skip` more
// of that size fails, once (0: none).
inline thread_local std::size_t fail_allocation_of = 0;
inline thread_local int fail_skip = 0;
// On this thread, the next allocation of exactly `hold_allocation_of` bytes sets
// `allocation_held` and waits for `release_held` first (0: none).
inline thread_local std::size_t hold_allocation_of = 0;
inline std::atomic<bool> allocation_held{false};
inline std::atomic<bool> release_held{false};

// False where the allocation functions are not this program's (valgrind puts its own in).
inline bool allocations_can_be_failed() {
    fail_allocation_of = 12345;
    fail_skip = 0;
    try {
        ::operator delete(::operator new(12345));
    } catch (const std::bad_alloc&) {
        return true;
    }
    fail_allocation_of = 0;
    return false;
}

}  // namespace inflight::test_support

void* operator new(std::size_t size) {
    namespace s = inflight::test_support;
    if (size != 0 && size == s::fail_allocation_of) {
        if (s::fail_skip == 0) {
            s::fail_allocation_of = 0;
            throw std::bad_alloc();
        }
        --s::fail_skip;
    }
    if (size != 0 && size == s::hold_allocation_of) {
        s::hold_allocation_of = 0;
        s::allocation_held = true;
        while (!s::release_held) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
