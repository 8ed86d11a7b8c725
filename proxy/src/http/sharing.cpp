/*
 * Decides whether a request or an answer is private to one client, and strips public cookies from
 * a request. The test in `why_private` and the edit in `remove_public_cookies` both split lines
 * with `for_each_cookie` and judge names with `is_public`, so the cookies removed are the ones
 * that do not make a request private. The functions keep no state; cookie patterns and extra
 * private headers come in with `SharingRules` on each call.
 */
#include "http/sharing.hpp"

#include "http/field_values.hpp"

#include <boost/beast/core/string.hpp>

namespace inflight::proxy {

namespace {

// The cookie-pairs of one Cookie line (RFC 6265 section 4.2.1, read leniently: any whitespace
// around a pair, empty pairs skipped). A pair without `=` has an empty name, as browsers read it.
template <class F>
void for_each_cookie(std::string_view line, F&& f) {
    while (!line.empty()) {
        const auto semicolon = line.find(';');
        const auto pair = trim_ows(line.substr(0, semicolon));
        if (!pair.empty()) {
            const auto equals = pair.find('=');
            // Both arguments are views into `line`, so a callback that keeps them must copy. `a=1;
            // ; b` yields `a=1` with name `a`, then `b` with an empty name.
            f(pair, equals == std::string_view::npos ? std::string_view{}
                                                     : trim_ows(pair.substr(0, equals)));
        }
        // The last pair must leave here: `npos + 1` wraps to 0, which would remove nothing and
        // loop forever.
        if (semicolon == std::string_view::npos) break;
        line.remove_prefix(semicolon + 1);
    }
}

bool is_public(std::string_view name, const SharingRules& rules) {
    for (const auto& pattern : rules.public_cookies)
        if (cookie_name_matches(pattern, name)) return true;
    return false;
}

}  // namespace

bool cookie_name_matches(std::string_view pattern, std::string_view name) noexcept {
    // Iterative glob with one backtrack point: linear in practice, never exponential.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        // The wildcard is tested before plain equality, so a `*` in the name cannot use up the
        // pattern's `*` as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest `*` takes one more character and matching restarts after
            // it. With `a*c` on `abcc`, `b` fails, then the first `c` matches but leaves text
            // over, so `*` grows to `bc` and the last `c` completes the match.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

PrivateRequest why_private(const http::request_header<>& request, const SharingRules& rules) {
    const auto method = request.method();
    if (method != http::verb::get && method != http::verb::head) return PrivateRequest::method;
    // From here to the cookies, presence alone decides, even with an empty value, and the first
    // hit is the reason reported.
    if (request.count(http::field::authorization)) return PrivateRequest::authorization;
    if (request.count(http::field::proxy_authorization)) return PrivateRequest::proxy_authorization;
    for (const auto& name : rules.private_headers)
        if (request.count(name)) return PrivateRequest::private_header;
    for (std::string_view name : {"X-HTTP-Method-Override", "X-HTTP-Method", "X-Method-Override",
                                  "X-Original-URL", "X-Rewrite-URL"})
        if (request.count(name)) return PrivateRequest::override_field;
    bool private_cookie = false;
    for (auto [it, end] = request.equal_range(http::field::cookie); it != end; ++it)
        for_each_cookie(it->value(), [&](std::string_view, std::string_view name) {
            // The callback cannot stop the walk, so the flag holds once set; one cookie that
            // matches no pattern is enough.
            private_cookie = private_cookie || !is_public(name, rules);
        });
    return private_cookie ? PrivateRequest::cookie : PrivateRequest::no;
}

bool is_credential_field(std::string_view name, const SharingRules& rules) noexcept {
    for (std::string_view fixed : {"Authorization", "Proxy-Authorization", "Cookie"})
        if (boost::beast::iequals(name, fixed)) return true;
    for (const auto& named : rules.private_headers)
        if (boost::beast::iequals(name, named)) return true;
    return false;
}

PrivateAnswer why_private(const http::fields& response) {
    bool no_store = false;
    for (auto directive : list_members(response, "Cache-Control")) {
        // Cutting at `=` makes `private="Set-Cookie"` count as plain `private`, so the whole
        // answer is private.
        const auto name = trim_ows(directive.substr(0, directive.find('=')));
        if (boost::beast::iequals(name, "private")) return PrivateAnswer::cc_private;
        // Only remembered, since a later `private` takes precedence: `no-store, private` reports
        // `cc_private`.
        no_store = no_store || boost::beast::iequals(name, "no-store");
    }
    if (no_store) return PrivateAnswer::no_store;
    if (response.count(http::field::set_cookie)) return PrivateAnswer::set_cookie;
    return PrivateAnswer::no;
}

bool is_about_the_request(unsigned status, bool closes) noexcept {
    switch (status) {
        case 400:
        case 411:
        case 413:
        case 414:
        case 417:
        case 431:
            return true;
        default:
            // A 404 counts only with `closes` set; a 500 never does.
            return closes && status >= 400 && status < 500;
    }
}

void remove_public_cookies(http::fields& request, const SharingRules& rules) {
    // The kept lines are built as owned strings before the erase, which frees the values that the
    // pairs view. A line left with no pairs is not written back.
    std::vector<std::string> kept;
    for (auto [it, end] = request.equal_range(http::field::cookie); it != end; ++it) {
        std::string line;
        for_each_cookie(it->value(), [&](std::string_view pair, std::string_view name) {
            if (is_public(name, rules)) return;
            if (!line.empty()) line += "; ";
            line += pair;
        });
        if (!line.empty()) kept.push_back(std::move(line));
    }
    request.erase(http::field::cookie);
    for (auto& line : kept) request.insert(http::field::cookie, line);
}

std::string_view to_string(PrivateRequest why) noexcept {
    switch (why) {
        case PrivateRequest::no:
            return "no";
        case PrivateRequest::method:
            return "method";
        case PrivateRequest::authorization:
            return "authorization";
        case PrivateRequest::proxy_authorization:
            return "proxy_authorization";
        case PrivateRequest::cookie:
            return "cookie";
        case PrivateRequest::private_header:
            return "private_header";
        case PrivateRequest::override_field:
            return "override_field";
    }
    return "?";
}

std::string_view to_string(PrivateAnswer why) noexcept {
    switch (why) {
        case PrivateAnswer::no:
            return "no";
        case PrivateAnswer::cc_private:
            return "cc_private";
        case PrivateAnswer::no_store:
            return "no_store";
        case PrivateAnswer::set_cookie:
            return "set_cookie";
        case PrivateAnswer::about_request:
            return "about_request";
    }
    return "?";
}

}  // namespace inflight::proxy
