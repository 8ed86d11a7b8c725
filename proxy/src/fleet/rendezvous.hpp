#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace inflight::proxy::fleet {

/// The hash under which a member takes part in owner choice: every proxy of a fleet computes the
/// same value for the same member name ("ADDRESS:PORT"), so that members that agree on the list
/// agree on every owner.
std::uint64_t member_hash(std::string_view name) noexcept;

/// The hash of a coalescing key, computed once per request and scored against every member.
std::uint64_t key_hash(std::string_view key) noexcept;

/// A member's weight for a key: the two hashes mixed so that each bit of either changes half the
/// result, so that the weights of one key across members are independent.
constexpr std::uint64_t weight(std::uint64_t member, std::uint64_t key) noexcept {
    std::uint64_t z = member ^ (key + 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/// Whether a member of weight `w` and hash `member` beats the best so far: the higher weight,
/// and on a tie (two members with one name) the lower hash, so that every proxy breaks it alike.
constexpr bool outranks(std::uint64_t w, std::uint64_t member, std::uint64_t best_weight,
                        std::uint64_t best_member) noexcept {
    return w > best_weight || (w == best_weight && member < best_member);
}

/// Rendezvous (highest random weight) choice: the index of the member whose weight for `key` is
/// highest, or nothing when the list is empty. Adding or removing one member moves only the keys
/// that member wins or held; the order of the list does not matter.
std::optional<std::size_t> choose_owner(std::span<const std::uint64_t> members,
                                        std::uint64_t key) noexcept;

}  // namespace inflight::proxy::fleet
