#pragma once

#include <cstddef>

namespace inflight::bench {

// Bytes this thread has asked operator new for so far: what the library allocated, apart from
// the allocator's own headers and rounding, which peak memory includes. A harness that links
// counting_allocator.cpp replaces the global operator new to keep it.
extern thread_local std::size_t allocated_here;

}  // namespace inflight::bench
