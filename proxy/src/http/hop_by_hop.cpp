/*
 * Tests field names, ignoring case, against fixed lists and the options of the message's own
 * Connection lines. `is_hop_by_hop` answers for one name and leaves the message alone, while
 * `remove_hop_by_hop` applies the same rule to the whole message in place.
 * `is_connection_specific` stands apart and never reads the Connection lines.
 */
#include "http/hop_by_hop.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <string>
#include <vector>

namespace inflight::proxy {

namespace beast = boost::beast;
namespace http = beast::http;

bool is_fixed_hop_by_hop(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 9> fixed{
        "Connection", "Proxy-Connection",   "Keep-Alive",
        "TE",         "Transfer-Encoding",  "Upgrade",
        "Trailer",    "Proxy-Authenticate", "Proxy-Authorization"};
    for (std::string_view n : fixed)
        if (beast::iequals(name, n)) return true;
    return false;
}

bool is_connection_specific(std::string_view name, std::string_view value) noexcept {
    static constexpr std::array<std::string_view, 5> always{
        "Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade"};
    for (std::string_view n : always)
        if (beast::iequals(name, n)) return true;
    // The value is compared whole: `trailers` passes in any case, but `trailers, gzip` makes the
    // field connection-specific.
    return beast::iequals(name, "TE") && !beast::iequals(value, "trailers");
}

bool is_named_in_connection(const http::fields& fields, std::string_view name) {
    for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it)
        for (std::string_view option : http::token_list(it->value()))
            if (beast::iequals(option, name)) return true;
    return false;
}

bool is_hop_by_hop(const http::fields& fields, std::string_view name) {
    return is_fixed_hop_by_hop(name) || is_named_in_connection(fields, name);
}

void remove_hop_by_hop(http::fields& fields) {
    // The names are copied because `token_list` yields views into the Connection values, and an
    // erase below could free that text, as when Connection names itself.
    std::vector<std::string> named;
    for (auto [it, end] = fields.equal_range(http::field::connection); it != end; ++it)
        for (std::string_view option : http::token_list(it->value())) named.emplace_back(option);
    for (const auto& name : named) fields.erase(name);
    for (auto it = fields.begin(); it != fields.end();)
        it = is_fixed_hop_by_hop(it->name_string()) ? fields.erase(it) : std::next(it);
}

}  // namespace inflight::proxy
