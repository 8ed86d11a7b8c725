#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "inflight/map/detail/keyed_hash.hpp"
#include "inflight/map/map_key.hpp"

namespace inflight::detail {

// A key stored in an entry. A key viewed as a string keeps its bytes after the node, in the same
// allocation (`inline_bytes`); any other key is a member of the node, built from the view.
template <class Key, bool = std::is_same_v<key_view_t<Key>, std::string_view>>
class StoredKey {
public:
    using View = key_view_t<Key>;
    static constexpr bool inline_bytes = false;

    explicit StoredKey(const View& view) : key_(view) {}
    decltype(auto) view() const noexcept { return KeyView<Key>::of(key_); }
    static constexpr std::size_t extra_bytes(const View&) noexcept { return 0; }

private:
    Key key_;
};

template <class Key>
class StoredKey<Key, true> {
public:
    using View = std::string_view;
    static constexpr bool inline_bytes = true;

    // Precondition: the text is less than 4 GiB.
    explicit StoredKey(View view) noexcept : size_(static_cast<std::uint32_t>(view.size())) {}
    std::size_t size() const noexcept { return size_; }
    static std::size_t extra_bytes(View view) noexcept { return view.size(); }

private:
    std::uint32_t size_;
};

// A chained hash table from key to `Value`, for one shard of a map's table. Each entry is one
// allocation holding its node, its value and its key (a string's bytes right after the node),
// and keeps the key's hash, so that neither inserting, nor erasing, nor growing hashes a key or
// copies it. Buckets are a power of two, indexed by the hash's low bits. Not thread-safe: its
// shard's lock guards it.
template <class Value, class Key = std::string>
class KeyTable {
public:
    using View = key_view_t<Key>;
    using Hashed = HashedKeyView<View>;

    class Node {
    public:
        Value value;

        // The view itself for a string; otherwise what KeyView::of gives (a reference to the
        // stored key for a key without a view of its own).
        decltype(auto) key() const noexcept {
            if constexpr (Stored::inline_bytes) {
                return std::string_view(reinterpret_cast<const char*>(this + 1), key_.size());
            } else {
                return key_.view();
            }
        }
        std::uint32_t hash() const noexcept { return hash_; }
        // A mark of the owner's (ShardedTable's: whether the entry is counted in its gauge).
        bool marked = false;

    private:
        friend class KeyTable;
        using Stored = StoredKey<Key>;
        template <class... Args>
        Node(const Hashed& key, Args&&... args)
            : value(std::forward<Args>(args)...), hash_(key.hash), key_(key.text) {}

        Node* next_ = nullptr;
        std::uint32_t hash_;
        Stored key_;
    };

    static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    KeyTable() noexcept = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable() {
        clear();
        ::operator delete(buckets_);
    }

    Node* find(const Hashed& key) const noexcept {
        if (size_ == 0) return nullptr;
        for (Node* node = buckets_[key.hash & mask_]; node; node = node->next_) {
            if (node->hash_ == key.hash && node->key() == key.text) return node;
        }
        return nullptr;
    }

    // Precondition: no entry for `key` (a string's less than 4 GiB). Throws what allocating or
    // constructing the value or the key throws, leaving the table as it was.
    template <class... Args>
    Node& insert(const Hashed& key, Args&&... args) {
        if (size_ >= bucket_count()) grow();
        void* memory = ::operator new(sizeof(Node) + Node::Stored::extra_bytes(key.text));
        Node* node;
        try {
            node = ::new (memory) Node(key, std::forward<Args>(args)...);
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
        if constexpr (Node::Stored::inline_bytes) {
            if (!key.text.empty()) {
                std::memcpy(static_cast<char*>(memory) + sizeof(Node), key.text.data(),
                            key.text.size());
            }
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
