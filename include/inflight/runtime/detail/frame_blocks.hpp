#pragma once

#include <cstddef>

namespace inflight::runtime::detail {

// The memory of task frames, together with what lies in front of them (see TaskMemory).
//
// A thread keeps a few of the blocks it frees, by size, for its next frames of the same size:
// a loop that spawns or awaits tasks then reuses a warm block instead of going through the
// general allocator twice per task. The blocks come from ::operator new and go back to
// ::operator delete, so a block may be freed on any thread. A thread keeps at most
// `kept_frame_bytes` and gives back the rest at once, and all of it when it ends: after a burst of
// a million frames, a thread holds on to no more than that. Builds with the address sanitizer keep
// nothing, so that a frame used after its end is still caught.
inline constexpr std::size_t kept_frame_bytes = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool frame_blocks_kept = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool frame_blocks_kept = false;
#else
inline constexpr bool frame_blocks_kept = true;
#endif
#else
inline constexpr bool frame_blocks_kept = true;
#endif

// `bytes` of memory aligned for any fundamental type; throws std::bad_alloc.
void* allocate_frame_block(std::size_t bytes);
// Gives back a block of allocate_frame_block, with the size it was asked for.
void free_frame_block(void* block, std::size_t bytes) noexcept;

}  // namespace inflight::runtime::detail
