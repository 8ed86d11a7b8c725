/*
 * Judges a parsed request head rule by rule, answering a broken rule with a constant Refusal that
 * holds the status and text. The checks share no state and change nothing, so they can run in any
 * order; `version` is 10 for HTTP/1.0 and 11 for HTTP/1.1. Inside a check the first failed test
 * decides the answer, so the order of tests sets which status the client sees. Host and the
 * authority of an absolute target go through one grammar helper, so both accept the same
 * spellings.
 */
#include "http/request_checks.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <cstdint>
#include <vector>

namespace inflight::proxy {

namespace {

namespace beast = boost::beast;

// The texts are string literals, so the view in a Refusal stays valid however long a copy of it is
// kept.
constexpr Refusal kBothLengths{400, "a request carries both Transfer-Encoding and Content-Length"};
constexpr Refusal kOldChunked{400, "an HTTP/1.0 request carries Transfer-Encoding"};
constexpr Refusal kNotChunkedLast{400, "the final transfer coding is not chunked"};
constexpr Refusal kBadCoding{400, "a transfer coding is malformed or repeats chunked"};
constexpr Refusal kUnsupportedCoding{501, "no transfer coding but chunked is supported"};
constexpr Refusal kBadLength{400, "Content-Length is not one decimal length"};
constexpr Refusal kTunnel{501, "CONNECT is not supported"};
constexpr Refusal kServerOptions{501, "OPTIONS * is not supported"};
constexpr Refusal kBadTarget{400, "the request target is neither a path nor an http URI"};
constexpr Refusal kUserinfo{400, "the request target names a user"};
constexpr Refusal kNoHost{400, "an HTTP/1.1 request needs one Host"};
constexpr Refusal kTwoHosts{400, "a request carries more than one Host"};
constexpr Refusal kBadHost{400, "Host is not host[:port]"};
constexpr Refusal kExpectation{417, "the only expectation met is 100-continue"};

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// tchar, RFC 9110 section 5.6.2.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The non-empty elements of every line of `name`, in order, trimmed: `#rule` lists allow
// empty elements and OWS around commas (RFC 9110 section 5.6.1).
std::vector<std::string_view> list_elements(const http::fields& fields, http::field name) {
    // The views point into `fields`, so the result is usable only while those fields live
    // unchanged. `gzip, ,chunked` yields `gzip` and `chunked`; a line of only commas yields
    // nothing.
    std::vector<std::string_view> out;
    for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
        std::string_view rest = it->value();
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view element = trim(rest.substr(0, comma));
            if (!element.empty()) out.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// A decimal length that fits in 64 bits.
bool parse_length(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v cannot wrap into a wrong length: 1844674407370955161
        // followed by 5 is exactly the maximum and passes, followed by 6 it is refused. `out` is
        // written only on success.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// reg-name characters, RFC 3986: unreserved, pct-encoded (checked loosely) and sub-delims.
bool is_reg_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// uri-host [":" port], RFC 9110 section 7.2; an empty value is allowed (a URI without
// authority).
bool is_authority(std::string_view value) {
    std::string_view host = value;
    if (!host.empty() && host.front() == '[') {
        // IP-literal: hex digits, colons and dots inside the brackets (IPvFuture is not taken).
        const auto close = host.find(']');
        // `close == 1` is the empty literal `[]`. For `[::1]:80` close is 4, the loop below sees
        // `::1`, and `:80` is left for the port check at the end.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : host.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        host.remove_prefix(close + 1);
        if (host.empty()) return true;
        if (host.front() != ':') return false;
    } else {
        // Without brackets the host ends at its first colon, so `a:1:2` leaves `:1:2`, whose
        // second colon fails the digit check below. An IPv6 address therefore passes only in
        // brackets.
        const auto colon = host.find(':');
        for (char c : host.substr(0, colon))
            if (!is_reg_name_char(c)) return false;
        if (colon == std::string_view::npos) return true;
        host.remove_prefix(colon);
    }
    // host is now ":" port; the port may be empty (RFC 3986 section 3.2.3).
    for (char c : host.substr(1))
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

std::optional<Refusal> check_framing(const http::fields& fields, unsigned version) {
    const bool has_coding = fields.count(http::field::transfer_encoding) > 0;
    const bool has_length = fields.count(http::field::content_length) > 0;
    if (has_coding && has_length) return kBothLengths;
    if (has_coding) {
        if (version < 11) return kOldChunked;
        const auto codings = list_elements(fields, http::field::transfer_encoding);
        // Reached when the field is present but holds only commas or whitespace: there is no final
        // coding at all.
        if (codings.empty()) return kNotChunkedLast;
        // Each coding is a token, possibly with parameters (which chunked never has).
        bool other_coding = false;
        for (std::size_t i = 0; i < codings.size(); ++i) {
            const std::string_view coding = codings[i];
            const std::string_view name = trim(coding.substr(0, coding.find(';')));
            if (!is_token(name)) return kBadCoding;
            const bool chunked = beast::iequals(name, "chunked");
            const bool last = i + 1 == codings.size();
            if (last) {
                // Comparing sizes catches parameters: in `chunked;a=1` the name has 7 characters
                // and the coding 11, so it is refused although the name matches.
                if (!chunked || name.size() != coding.size()) return kNotChunkedLast;
            } else if (chunked) {
                return kBadCoding;
            } else {
                other_coding = true;
            }
        }
        // Decided only once the whole list has passed, so a malformed list gets its 400 first:
        // `gzip, chunked` is 501, but `gzip, chunked, chunked` is 400.
        if (other_coding) return kUnsupportedCoding;
        return std::nullopt;
    }
    if (has_length) {
        // Every line and every element must state the same length.
        std::optional<std::uint64_t> length;
        for (auto [it, end] = fields.equal_range(http::field::content_length); it != end; ++it) {
            std::string_view rest = it->value();
            for (;;) {
                const auto comma = rest.find(',');
                std::uint64_t v = 0;
                // Unlike list_elements, this loop keeps empty elements and parse_length refuses
                // them, so `5,` and an empty value are both 400. Lengths compare as numbers: `5,
                // 05` counts as a repeat.
                if (!parse_length(trim(rest.substr(0, comma)), v)) return kBadLength;
                if (length && *length != v) return kBadLength;
                length = v;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    return std::nullopt;
}

std::variant<ForwardedTarget, Refusal> to_origin_form(http::verb method, std::string_view target) {
    // Comes first because a CONNECT target such as `example.com:443` has neither a leading slash
    // nor a scheme, and would otherwise get the 400 for a bad target.
    if (method == http::verb::connect) return kTunnel;
    if (target == "*") return method == http::verb::options ? kServerOptions : kBadTarget;
    if (target.starts_with('/')) return ForwardedTarget{std::string(target), {}};

    // absolute-form: "http" or "https", "://", an authority that is not empty, then the path
    // and query (RFC 9112 section 3.2.2).
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            beast::iequals(target.substr(0, scheme.size()), scheme)) {
            rest = target.substr(scheme.size());
            break;
        }
    }
    const auto path_start = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, path_start);
    if (authority.empty()) return kBadTarget;
    // is_authority would refuse `@` as well; testing for it first gives the client the more
    // precise reason.
    if (authority.find('@') != std::string_view::npos) return kUserinfo;
    if (!is_authority(authority)) return kBadTarget;
    ForwardedTarget out{"/", std::string(authority)};
    if (path_start != std::string_view::npos) {
        const std::string_view path_and_query = rest.substr(path_start);
        out.origin_form = path_and_query.starts_with('?') ? "/" + std::string(path_and_query)
                                                          : std::string(path_and_query);
    }
    return out;
}

std::optional<Refusal> check_host(const http::fields& fields, unsigned version) {
    const auto count = fields.count(http::field::host);
    if (count > 1) return kTwoHosts;
    if (count == 0) {
        if (version >= 11) return kNoHost;
        return std::nullopt;
    }
    if (!is_authority(fields[http::field::host])) return kBadHost;
    return std::nullopt;
}

Expectation check_expect(const http::fields& fields, unsigned version) {
    Expectation out;
    for (std::string_view expectation : list_elements(fields, http::field::expect)) {
        if (!beast::iequals(expectation, "100-continue")) {
            // Ends the scan but leaves continue_wanted as it was: `100-continue, x` in HTTP/1.1
            // returns true together with a refusal, so a caller must look at the refusal first.
            // The version plays no part here, so HTTP/1.0 gets the 417 too.
            out.refusal = kExpectation;
            return out;
        }
        out.continue_wanted = version >= 11;
    }
    return out;
}

}  // namespace inflight::proxy
