// The global allocation functions of a harness, counting per thread what is asked of them. In a
// file of its own so that no call site sees both halves inlined.
#include "counting_allocator.hpp"

#include <cstdlib>
#include <new>

namespace inflight::bench {

thread_local std::size_t allocated_here = 0;

}  // namespace inflight::bench

void* operator new(std::size_t size) {
    inflight::bench::allocated_here += size;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
