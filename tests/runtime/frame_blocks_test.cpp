#include "inflight/runtime/detail/frame_blocks.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace inflight::runtime::detail {
namespace {

// A kept block is handed out again for any size of its class (16 bytes wide, up to 1 KiB), so
// it must have been allocated with the largest: one first asked for with 100 bytes later
// serves a frame of 112.
TEST(FrameBlocks, EveryBlockServesEverySizeOfItsClass) {
    for (std::size_t first : {1, 15, 16, 17, 100, 500, 1000, 1024, 1025, 5000}) {
        // Larger blocks are never kept, so they need no more than asked for.
        const std::size_t room = first <= 1024 ? (first + 15) / 16 * 16 : first;
        void* block = allocate_frame_block(first);
        EXPECT_GE(::malloc_usable_size(block), room) << first;
        std::memset(block, 0xab, first);
        free_frame_block(block, first);

        void* again = allocate_frame_block(room);
        EXPECT_GE(::malloc_usable_size(again), room) << first;
        std::memset(again, 0xcd, room);
        free_frame_block(again, room);
    }
}

TEST(FrameBlocks, AThreadReusesWhatItFreedUpToItsBound) {
    if (!frame_blocks_kept) GTEST_SKIP() << "the address sanitizer's builds keep no blocks";
    constexpr std::size_t size = 256;
    constexpr std::size_t fits = kept_frame_bytes / size;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 2 * fits; ++i) blocks.push_back(allocate_frame_block(size));
    const std::set<void*> freed(blocks.begin(), blocks.end());
    for (void* block : blocks) free_frame_block(block, size);

    blocks.clear();
    for (std::size_t i = 0; i < 2 * fits; ++i) blocks.push_back(allocate_frame_block(size));
    std::size_t reused = 0;
    for (void* block : blocks) reused += freed.count(block);
    // Exactly the bound's worth comes back (the general allocator may hand out more of the
    // freed ones on its own, so this counts at least).
    EXPECT_GE(reused, fits);
    for (void* block : blocks) free_frame_block(block, size);
}

// A block freed on another thread joins that thread's blocks, and the thread gives them all
// back when it ends (a leak checker sees the rest).
TEST(FrameBlocks, BlocksMoveBetweenThreads) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 100; ++i) blocks.push_back(allocate_frame_block(64 + i % 8 * 16));
    std::thread([&] {
        for (std::size_t i = 0; i < blocks.size(); ++i)
            free_frame_block(blocks[i], 64 + i % 8 * 16);
        void* reused = allocate_frame_block(64);
        if (frame_blocks_kept) {
            EXPECT_NE(std::find(blocks.begin(), blocks.end(), reused), blocks.end());
        }
        free_frame_block(reused, 64);
    }).join();
}

}  // namespace
}  // namespace inflight::runtime::detail
