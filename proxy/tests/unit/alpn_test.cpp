#include "net/alpn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy {
namespace {

// The wire form of a list of names: each preceded by its length.
std::vector<unsigned char> wire(std::initializer_list<std::string_view> names) {
    std::vector<unsigned char> bytes;
    for (auto name : names) {
        bytes.push_back(static_cast<unsigned char>(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
    }
    return bytes;
}

TEST(Alpn, OurFirstProtocolThatTheClientOffersIsChosen) {
    constexpr std::string_view one[] = {"http/1.1"};
    constexpr std::string_view both[] = {"h2", "http/1.1"};
    struct Case {
        std::vector<unsigned char> offered;
        std::span<const std::string_view> ours;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {wire({"h2", "http/1.1"}), one, "http/1.1"},
        {wire({"http/1.1", "h2"}), kServerProtocols, "h2"},  // the listener prefers HTTP/2
        {wire({"http/1.1"}), kServerProtocols, "http/1.1"},
        {wire({"http/1.1", "h2"}), both, "h2"},  // our order decides, not the client's
        {wire({"h2"}), one, std::nullopt},
        {wire({"spdy/3", "http/1.1"}), both, "http/1.1"},
        {wire({"http/1.10"}), one, std::nullopt},
        {wire({"http/1."}), one, std::nullopt},
        {{}, one, std::nullopt},
        // Malformed: a length past the end, an empty name; nothing is read from them.
        {{8, 'h', 't', 't', 'p', '/', '1', '.'}, one, std::nullopt},
        {{0, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}, one, std::nullopt},
        {[] {
             auto w = wire({"http/1.1"});
             w.push_back(9);
             return w;
         }(),
         one, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = select_alpn(c.offered, c.ours);
        EXPECT_EQ(chosen ? std::optional<std::string>(*chosen) : std::nullopt, c.chosen)
            << c.offered.size();
        if (chosen) {
            // The answer points into the client's list, as OpenSSL requires.
            EXPECT_GE(reinterpret_cast<const unsigned char*>(chosen->data()), c.offered.data());
            EXPECT_LE(reinterpret_cast<const unsigned char*>(chosen->data() + chosen->size()),
                      c.offered.data() + c.offered.size());
        }
    }
}

}  // namespace
}  // namespace inflight::proxy
