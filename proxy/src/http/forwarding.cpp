/*
 * Builds the header fields of an upstream request from the client's. A first pass copies what is
 * neither hop-by-hop nor replaced; Host, Cookie, Via and the X-Forwarded fields are then written
 * from the client's originals and the settings in `how`. Since the copy leaves those out, adding
 * them later cannot duplicate a line.
 */
#include "http/forwarding.hpp"

#include "http/field_values.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <string>

namespace inflight::proxy {

namespace {

// The client's fields that the proxy drops or writes itself.
constexpr std::array<http::field, 9> kReplaced{http::field::host,
                                               http::field::expect,
                                               http::field::if_match,
                                               http::field::if_none_match,
                                               http::field::if_modified_since,
                                               http::field::if_unmodified_since,
                                               http::field::content_length,
                                               http::field::via,
                                               http::field::cookie};

bool replaced(const http::fields::value_type& field) {
    // Beast has no constants for the X-Forwarded fields.
    if (field.name() == http::field::unknown)
        return boost::beast::iequals(field.name_string(), "X-Forwarded-For") ||
               boost::beast::iequals(field.name_string(), "X-Forwarded-Proto");
    for (auto name : kReplaced)
        if (field.name() == name) return true;
    return false;
}

// The field's lines joined as one list, with `last` appended.
std::string appended(const http::fields& fields, std::string_view name, std::string_view last) {
    // Without earlier members the result is `last` alone.
    std::string value;
    for (auto member : list_members(fields, name)) {
        value += member;
        value += ", ";
    }
    value += last;
    return value;
}

}  // namespace

http::fields forwarded_fields(const http::request_header<>& client, const Forwarding& how,
                              const SharingRules& rules, const IsHopByHop& is_hop_by_hop) {
    http::fields out;
    // `insert` keeps repeated fields as separate lines, where `set` would leave only the last.
    for (const auto& field : client)
        if (!replaced(field) && !is_hop_by_hop(field.name_string()))
            out.insert(field.name_string(), field.value());

    const bool has_client_host = client.count(http::field::host) != 0;
    // A client without a Host gets `upstream_host` even when `preserve_host` is on.
    out.set(http::field::host, how.preserve_host && has_client_host
                                   ? std::string_view(client[http::field::host])
                                   : how.upstream_host);

    // Cookies are filtered in a set of their own, and the lines that remain are then added.
    http::fields cookies;
    for (auto [it, end] = client.equal_range(http::field::cookie); it != end; ++it)
        cookies.insert(http::field::cookie, it->value());
    remove_public_cookies(cookies, rules);
    for (const auto& cookie : cookies) out.insert(http::field::cookie, cookie.value());

    const std::string via =
        std::string(client.version() == 10 ? "1.0 " : "1.1 ") + std::string(how.via_name);
    // A request over HTTP/1.1 carrying `Via: 1.0 a` leaves with `1.0 a, 1.1 p` when `via_name` is
    // `p`.
    out.set(http::field::via, appended(client, "Via", via));
    out.set("X-Forwarded-For", appended(client, "X-Forwarded-For", how.peer));
    // Whatever the client sent here is discarded, unlike X-Forwarded-For, whose earlier members
    // stay ahead of `how.peer`.
    out.set("X-Forwarded-Proto", "http");
    return out;
}

}  // namespace inflight::proxy
