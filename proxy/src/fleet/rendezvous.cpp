#include "fleet/rendezvous.hpp"

#include "inflight/map/detail/siphash.hpp"

namespace inflight::proxy::fleet {
namespace {

// Fixed, so that every proxy scores alike. It is no secret: whoever picks URLs can at most pick
// which member owns them, which is what any client of a fleet can do by asking for them.
constexpr inflight::detail::SipKey kFleetKey{0x696e666c69676874ULL, 0x666c656574303031ULL};

}  // namespace

std::uint64_t member_hash(std::string_view name) noexcept {
    return inflight::detail::siphash24(kFleetKey, name);
}

std::uint64_t key_hash(std::string_view key) noexcept {
    // A different key from the members', so that a member's name used as a URL is no special case.
    constexpr inflight::detail::SipKey kKeys{kFleetKey.k1, kFleetKey.k0};
    return inflight::detail::siphash24(kKeys, key);
}

std::optional<std::size_t> choose_owner(std::span<const std::uint64_t> members,
                                        std::uint64_t key) noexcept {
    std::optional<std::size_t> best;
    std::uint64_t best_weight = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::uint64_t w = weight(members[i], key);
        if (!best || outranks(w, members[i], best_weight, members[*best])) {
            best = i;
            best_weight = w;
        }
    }
    return best;
}

}  // namespace inflight::proxy::fleet
