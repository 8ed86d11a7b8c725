/*
 * Builds the header fields that go upstream from those the client sent. `passed_fields` and
 * `forwarded_fields` both end in `forward`, which first copies the client's fields that neither
 * `replaced` nor the caller's hop-by-hop test rejects, then writes the proxy's own. Null sharing
 * rules select the request that goes alone; given rules also take out preconditions and public
 * cookies. `how.trusted` decides whether the client's forwarding fields are believed, and the
 * writing steps read them from the untouched `client`, not from the copy.
 */
#include "http/forwarding.hpp"

#include "http/field_values.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <string>

namespace inflight::proxy {

namespace {

namespace beast = boost::beast;

// Beast has no constants for the X-Forwarded fields.
constexpr std::string_view kForwardedFor = "X-Forwarded-For";
constexpr std::string_view kForwardedProto = "X-Forwarded-Proto";
constexpr std::string_view kForwardedHost = "X-Forwarded-Host";

// Whom the fields go upstream for: one client, or every client of a shared fetch.
enum class Use { alone, shared };

// The preconditions, judged by the proxy for each client of a shared fetch.
constexpr std::array<http::field, 4> kPreconditions{
    http::field::if_match, http::field::if_none_match, http::field::if_modified_since,
    http::field::if_unmodified_since};

// Whether the client's `field` is dropped or written by the proxy instead.
bool replaced(const http::fields::value_type& field, const Forwarding& how, Use use) {
    // A field dropped here reaches the origin only if `forward` writes it again: Host, Via,
    // X-Forwarded-For, X-Forwarded-Proto and, for a shared fetch, the cookies that are not public.
    // A trusted peer's Forwarded and X-Forwarded-Host are not rewritten, so they travel with the
    // plain copy.
    switch (field.name()) {
        case http::field::host:
        case http::field::expect:
        case http::field::content_length:
        case http::field::via:
            return true;
        case http::field::forwarded:
            return !how.trusted;
        case http::field::cookie:
            return use == Use::shared;
        // Beast gives every name outside its own table this one value, so these fields can be told
        // apart only by their text.
        case http::field::unknown: {
            const auto name = field.name_string();
            if (is_dropped_field_name(name)) return true;
            if (beast::iequals(name, kForwardedFor) || beast::iequals(name, kForwardedProto))
                return true;
            return beast::iequals(name, kForwardedHost) && !how.trusted;
        }
        default:
            break;
    }
    if (use == Use::shared)
        for (auto name : kPreconditions)
            if (field.name() == name) return true;
    return false;
}

// The field's lines joined as one list, with `last` appended.
std::string appended(const http::fields& fields, std::string_view name, std::string_view last) {
    // Lines `a` and `b, c` with `last` as `d` become `a, b, c, d`; with no members the result is
    // `last` alone, with no leading comma.
    std::string value;
    for (auto member : list_members(fields, name)) {
        value += member;
        value += ", ";
    }
    value += last;
    return value;
}

// The client's value of `name`, its lines joined, when a trusted front end sent it and it is
// forwarded (not named in Connection).
std::optional<std::string> trusted_value(const http::fields& client, std::string_view name,
                                         const Forwarding& how, const IsHopByHop& is_hop_by_hop) {
    if (!how.trusted || is_hop_by_hop(name)) return std::nullopt;
    auto [it, end] = client.equal_range(name);
    // Only absence counts as none: a field sent with an empty value yields an empty string.
    if (it == end) return std::nullopt;
    std::string value;
    for (bool first = true; it != end; ++it, first = false) {
        if (!first) value += ", ";
        value += trim_ows(it->value());
    }
    return value;
}

http::fields forward(const http::request_header<>& client, const Forwarding& how,
                     const SharingRules* rules, const IsHopByHop& is_hop_by_hop) {
    const Use use = rules ? Use::shared : Use::alone;
    http::fields out;
    for (const auto& field : client)
        if (!replaced(field, how, use) && !is_hop_by_hop(field.name_string()))
            out.insert(field.name_string(), field.value());

    // Looking up a missing field gives an empty string, so the count is what tells a request
    // without Host, which falls back to `upstream_host`, from one with an empty Host, which is
    // kept.
    const bool has_client_host = client.count(http::field::host) != 0;
    out.set(http::field::host, how.preserve_host && has_client_host
                                   ? std::string_view(client[http::field::host])
                                   : how.upstream_host);

    // The copy loop skipped every Cookie line for a shared fetch, so cookies return only through
    // this step. They are filtered in a separate container because `remove_public_cookies` edits
    // in place and `client` is const.
    if (rules) {
        http::fields cookies;
        for (auto [it, end] = client.equal_range(http::field::cookie); it != end; ++it)
            cookies.insert(http::field::cookie, it->value());
        remove_public_cookies(cookies, *rules);
        for (const auto& cookie : cookies) out.insert(http::field::cookie, cookie.value());
    }

    // The version received, as RFC 9110 section 7.6.3 writes it: "2" for HTTP/2.
    const std::string_view received = client.version() == 20   ? "2 "
                                      : client.version() == 10 ? "1.0 "
                                                               : "1.1 ";
    // An HTTP/1.0 request that carried `1.1 edge` leaves with `1.1 edge, 1.0 inflight-proxy` under
    // the default `via_name`.
    const std::string via = std::string(received) + std::string(how.via_name);
    out.set(http::field::via, appended(client, "Via", via));
    // A trusted front end's list gains the peer; anyone else's is replaced by it.
    if (how.trusted && !is_hop_by_hop(kForwardedFor))
        out.set(kForwardedFor, appended(client, kForwardedFor, how.peer));
    else
        out.set(kForwardedFor, how.peer);
    out.set(kForwardedProto, forwarded_proto(client, how, is_hop_by_hop));
    return out;
}

}  // namespace

http::fields passed_fields(const http::request_header<>& client, const Forwarding& how,
                           const IsHopByHop& is_hop_by_hop) {
    return forward(client, how, nullptr, is_hop_by_hop);
}

http::fields forwarded_fields(const http::request_header<>& client, const Forwarding& how,
                              const SharingRules& rules, const IsHopByHop& is_hop_by_hop) {
    return forward(client, how, &rules, is_hop_by_hop);
}

std::string forwarded_proto(const http::fields& client, const Forwarding& how,
                            const IsHopByHop& is_hop_by_hop) {
    if (auto kept = trusted_value(client, kForwardedProto, how, is_hop_by_hop))
        return std::move(*kept);
    return how.tls ? "https" : "http";
}

std::optional<std::string> forwarded_host(const http::fields& client, const Forwarding& how,
                                          const IsHopByHop& is_hop_by_hop) {
    return trusted_value(client, kForwardedHost, how, is_hop_by_hop);
}

bool is_written_by_proxy(std::string_view name, bool preserve_host) noexcept {
    // Trust is no input here: Forwarded and X-Forwarded-Host count as written even where a trusted
    // peer's values went through unchanged.
    for (std::string_view written : {std::string_view("Via"), kForwardedFor, kForwardedProto,
                                     kForwardedHost, std::string_view("Forwarded")})
        if (beast::iequals(name, written)) return true;
    return !preserve_host && beast::iequals(name, "Host");
}

bool is_dropped_field_name(std::string_view name) noexcept {
    return name.find('_') != std::string_view::npos;
}

}  // namespace inflight::proxy
