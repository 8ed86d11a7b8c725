#include "inflight/runtime/detail/frame_blocks.hpp"

#include <new>
#include <utility>

namespace inflight::runtime::detail {
namespace {

constexpr std::size_t granule = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// Larger frames are rare, and what they hold costs more than their allocation.
constexpr std::size_t largest_kept = 1024;
constexpr std::size_t size_classes = largest_kept / granule;

struct FreeBlock {
    FreeBlock* next;
};

// One thread's kept blocks: a list per size class.
class KeptBlocks {
public:
    KeptBlocks() noexcept = default;
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks();

    void* take(std::size_t size_class) noexcept {
        FreeBlock* block = heads_[size_class];
        if (!block) return nullptr;
        heads_[size_class] = block->next;
        bytes_ -= block_bytes(size_class);
        return block;
    }
    bool keep(void* memory, std::size_t size_class) noexcept {
        if (bytes_ + block_bytes(size_class) > kept_frame_bytes) return false;
        heads_[size_class] = new (memory) FreeBlock{heads_[size_class]};
        bytes_ += block_bytes(size_class);
        return true;
    }

private:
    static constexpr std::size_t block_bytes(std::size_t size_class) noexcept {
        return (size_class + 1) * granule;
    }

    FreeBlock* heads_[size_classes] = {};
    std::size_t bytes_ = 0;
};

thread_local KeptBlocks kept;
// Trivially destroyed, so it can still be read once `kept` is gone: frames freed while the
// thread's other objects are destroyed go straight back.
thread_local bool kept_gone = false;

KeptBlocks::~KeptBlocks() {
    kept_gone = true;
    for (FreeBlock*& head : heads_) {
        while (head) ::operator delete(static_cast<void*>(std::exchange(head, head->next)));
    }
}

constexpr std::size_t size_class_of(std::size_t bytes) noexcept {
    return (bytes + granule - 1) / granule - 1;
}

}  // namespace

void* allocate_frame_block(std::size_t bytes) {
    const std::size_t size_class = size_class_of(bytes);
    if (size_class >= size_classes) return ::operator new(bytes);
    if (frame_blocks_kept && !kept_gone) {
        if (void* block = kept.take(size_class)) return block;
    }
    // Rounded up, so that the block can serve any frame of its class once it is freed, on
    // whichever thread.
    return ::operator new((size_class + 1) * granule);
}

void free_frame_block(void* block, std::size_t bytes) noexcept {
    const std::size_t size_class = size_class_of(bytes);
    if (frame_blocks_kept && size_class < size_classes && !kept_gone &&
        kept.keep(block, size_class)) {
        return;
    }
    ::operator delete(block);
}

}  // namespace inflight::runtime::detail
