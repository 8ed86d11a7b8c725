#include "http/conditional.hpp"

#include "http/field_values.hpp"
#include "http/http_date.hpp"

#include <array>
#include <optional>

namespace inflight::proxy {

namespace {

// The opaque tag of an entity tag (with its quotes) and whether it is weak; nothing for text
// that is not one: `[ W/ ] DQUOTE *etagc DQUOTE`.
struct EntityTag {
    std::string_view opaque;
    bool weak;
};

std::optional<EntityTag> parse_etag(std::string_view s) {
    const bool weak = s.starts_with("W/");
    if (weak) s.remove_prefix(2);
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    for (char c : s.substr(1, s.size() - 2)) {
        const auto u = static_cast<unsigned char>(c);
        // etagc = %x21 / %x23-7E / obs-text
        if (u == '"' || u < 0x21 || u == 0x7f) return std::nullopt;
    }
    return EntityTag{s, weak};
}

// The answer's one entity tag, if it has exactly one that is valid.
std::optional<std::string_view> answer_etag(const http::fields& response) {
    if (response.count(http::field::etag) != 1) return std::nullopt;
    auto value = trim_ows(response[http::field::etag]);
    if (!parse_etag(value)) return std::nullopt;
    return value;
}

// A date field that holds exactly one valid HTTP-date; several lines are a list of dates.
std::optional<std::chrono::sys_seconds> one_date(const http::fields& fields, http::field name) {
    if (fields.count(name) != 1) return std::nullopt;
    return parse_http_date(trim_ows(fields[name]));
}

// If-None-Match / If-Match: "*" matches any current representation (the 2xx answer is one);
// otherwise any listed tag that matches the answer's.
template <class Compare>
bool any_tag_matches(const http::fields& request, http::field name,
                     std::optional<std::string_view> etag, Compare compare) {
    for (auto member : list_members(request, to_string(name))) {
        if (member == "*") return true;
        if (etag && compare(member, *etag)) return true;
    }
    return false;
}

}  // namespace

bool etags_match_weakly(std::string_view a, std::string_view b) noexcept {
    auto x = parse_etag(a), y = parse_etag(b);
    return x && y && x->opaque == y->opaque;
}

bool etags_match_strongly(std::string_view a, std::string_view b) noexcept {
    auto x = parse_etag(a), y = parse_etag(b);
    return x && y && !x->weak && !y->weak && x->opaque == y->opaque;
}

Precondition evaluate_preconditions(const http::request_header<>& request, unsigned status,
                                    const http::fields& response) {
    const auto method = request.method();
    if (method != http::verb::get && method != http::verb::head) return Precondition::send;
    if (status < 200 || status > 299) return Precondition::send;
    const auto etag = answer_etag(response);
    const auto last_modified = one_date(response, http::field::last_modified);

    // Step 1: If-Match; step 2, only without it: If-Unmodified-Since.
    if (request.count(http::field::if_match)) {
        if (!any_tag_matches(request, http::field::if_match, etag, etags_match_strongly))
            return Precondition::failed;
    } else if (auto since = one_date(request, http::field::if_unmodified_since);
               since && last_modified && *last_modified > *since) {
        return Precondition::failed;
    }
    // Step 3: If-None-Match; step 4, only without it: If-Modified-Since.
    if (request.count(http::field::if_none_match)) {
        if (any_tag_matches(request, http::field::if_none_match, etag, etags_match_weakly))
            return Precondition::not_modified;
    } else if (auto since = one_date(request, http::field::if_modified_since);
               since && last_modified && *last_modified <= *since) {
        return Precondition::not_modified;
    }
    return Precondition::send;
}

http::fields not_modified_fields(const http::fields& response) {
    static constexpr std::array<http::field, 6> kListed{
        http::field::cache_control, http::field::content_location, http::field::date,
        http::field::etag,          http::field::expires,          http::field::vary};
    http::fields out;
    for (auto name : kListed)
        for (auto [it, end] = response.equal_range(name); it != end; ++it)
            out.insert(name, it->value());
    if (!response.count(http::field::etag))
        for (auto [it, end] = response.equal_range(http::field::last_modified); it != end; ++it)
            out.insert(http::field::last_modified, it->value());
    return out;
}

}  // namespace inflight::proxy
