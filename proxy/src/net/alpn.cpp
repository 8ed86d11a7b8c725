#include "net/alpn.hpp"

namespace inflight::proxy {

std::optional<std::string_view> select_alpn(std::span<const unsigned char> offered,
                                            std::span<const std::string_view> ours) {
    // A malformed list is refused whole, so a name read past its end can never match.
    for (std::size_t at = 0; at < offered.size(); at += 1 + offered[at]) {
        if (offered[at] == 0 || at + 1 + offered[at] > offered.size()) return std::nullopt;
    }
    for (const auto want : ours) {
        for (std::size_t at = 0; at < offered.size(); at += 1 + offered[at]) {
            const std::string_view name(reinterpret_cast<const char*>(offered.data() + at + 1),
                                        offered[at]);
            if (name == want) return name;
        }
    }
    return std::nullopt;
}

}  // namespace inflight::proxy
