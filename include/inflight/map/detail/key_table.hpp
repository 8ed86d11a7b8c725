#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "inflight/map/detail/keyed_hash.hpp"

namespace inflight::detail {

// A chained hash table from URL to `Value`, for one shard of a map's table. Each entry is one
// allocation holding its node, its value and the URL's bytes, and keeps the URL's hash, so that
// neither inserting, nor erasing, nor growing hashes a URL or copies it apart. Buckets are a power
// of two, indexed by the hash's low bits. Not thread-safe: its shard's lock guards it.
template <class Value>
class KeyTable {
public:
    class Node {
    public:
        Value value;

        std::string_view key() const noexcept {
            return {reinterpret_cast<const char*>(this + 1), size_};
        }
        std::uint32_t hash() const noexcept { return hash_; }
        // A mark of the owner's (ShardedTable's: whether the entry is counted in its gauge).
        bool marked = false;

    private:
        friend class KeyTable;
        template <class... Args>
        Node(std::uint32_t hash, std::uint32_t size, Args&&... args)
            : value(std::forward<Args>(args)...), hash_(hash), size_(size) {}

        Node* next_ = nullptr;
        std::uint32_t hash_;
        std::uint32_t size_;
    };

    static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    KeyTable() noexcept = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() {
        clear();
        ::operator delete(buckets_);
    }

    Node* find(HashedView key) const noexcept {
        if (size_ == 0) return nullptr;
        for (Node* node = buckets_[key.hash & mask_]; node; node = node->next_) {
            if (node->hash_ == key.hash && node->key() == key.text) return node;
        }
        return nullptr;
    }

    // Precondition: no entry for `key`, whose text is less than 4 GiB. Throws what allocating
    // or constructing the value throws, leaving the table as it was.
    template <class... Args>
    Node& insert(HashedView key, Args&&... args) {
        if (size_ >= bucket_count()) grow();
        void* memory = ::operator new(sizeof(Node) + key.text.size());
        Node* node;
        try {
            node = ::new (memory) Node(key.hash, static_cast<std::uint32_t>(key.text.size()),
                                       std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
        if (!key.text.empty()) {
            std::memcpy(static_cast<char*>(memory) + sizeof(Node), key.text.data(),
                        key.text.size());
        }
        Node*& head = buckets_[key.hash & mask_];
        node->next_ = head;
        head = node;
        ++size_;
        return *node;
    }

    // Precondition: `node` is in this table.
    void erase(Node& node) noexcept {
        Node** link = &buckets_[node.hash_ & mask_];
        while (*link != &node) {
            assert(*link && "erasing a node that is not in the table");
            link = &(*link)->next_;
        }
        *link = node.next_;
        --size_;
        destroy(&node);
    }

    std::size_t size() const noexcept { return size_; }

    // Calls `visit(node)` for every entry; `visit` must not change the table.
    template <class Visit>
    void for_each(Visit&& visit) {
        if (size_ == 0) return;
        for (std::size_t b = 0; b <= mask_; ++b) {
            for (Node* node = buckets_[b]; node; node = node->next_) visit(*node);
        }
    }

    // Moves every entry into `other`'s place: this table is left empty. Allocates nothing.
    void swap(KeyTable& other) noexcept {
        std::swap(buckets_, other.buckets_);
        std::swap(mask_, other.mask_);
        std::swap(size_, other.size_);
    }

private:
    static constexpr std::size_t first_buckets = 8;

    std::size_t bucket_count() const noexcept { return buckets_ ? std::size_t{mask_} + 1 : 0; }

    // Doubles the buckets (allocates the first ones): a failed allocation leaves them as they
    // were.
    void grow() {
        const std::size_t count = buckets_ ? 2 * bucket_count() : first_buckets;
        auto** fresh = static_cast<Node**>(::operator new(count * sizeof(Node*)));
        std::memset(fresh, 0, count * sizeof(Node*));
        const auto mask = static_cast<std::uint32_t>(count - 1);
        for (std::size_t b = 0; b < bucket_count(); ++b) {
            for (Node* node = buckets_[b]; node;) {
                Node* next = node->next_;
                node->next_ = fresh[node->hash_ & mask];
                fresh[node->hash_ & mask] = node;
                node = next;
            }
        }
        ::operator delete(buckets_);
        buckets_ = fresh;
        mask_ = mask;
    }

    void clear() noexcept {
        for (std::size_t b = 0; b < bucket_count(); ++b) {
            for (Node* node = std::exchange(buckets_[b], nullptr); node;) {
                destroy(std::exchange(node, node->next_));
            }
        }
        size_ = 0;
    }

    static void destroy(Node* node) noexcept {
        node->~Node();
        ::operator delete(static_cast<void*>(node));
    }

    Node** buckets_ = nullptr;  // bucket_count() heads of chains; null until the first insert
    std::uint32_t mask_ = 0;    // bucket_count() - 1
    std::uint32_t size_ = 0;    // entries
};

}  // namespace inflight::detail
