#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// What the operator says about sharing: request fields that make a request one client's own
/// (API keys in a header of their own), and cookies that do not (analytics, consent banners).
struct SharingRules {
    std::vector<std::string> private_headers;  // field names, compared without case
    std::vector<std::string> public_cookies;   // cookie name patterns; `*` matches any run
};

/// Why a request may not share an upstream request with others.
enum class PrivateRequest {
    no,                   // it may: a GET or HEAD without credentials
    method,               // not GET or HEAD
    authorization,        // Authorization
    proxy_authorization,  // Proxy-Authorization
    cookie,               // a Cookie with a cookie the operator did not name public
    private_header,       // a field the operator named private
    override_field,       // a field that tells the origin another method or target
};

/// Why an answer may not go to the clients that joined the request that fetched it (RFC 9111
/// sections 3 and 5.2.2: what a shared intermediary must not hand to another client).
enum class PrivateAnswer {
    no,             // it may be shared
    cc_private,     // Cache-Control: private (with or without field names)
    no_store,       // Cache-Control: no-store
    set_cookie,     // Set-Cookie: it names one client's session
    about_request,  // its status speaks of the request that fetched it (`is_about_the_request`)
};

/// Why `request` is its client's own, or `PrivateRequest::no`. Public cookies do not count:
/// a Cookie field that holds only public cookies leaves the request shareable. A method or URL
/// override (X-HTTP-Method-Override, X-HTTP-Method, X-Method-Override, X-Original-URL,
/// X-Rewrite-URL) makes the origin answer another request than the one its key names, and
/// sends no Vary for it.
PrivateRequest why_private(const http::request_header<>& request, const SharingRules& rules);

/// Whether a request field named `name` may carry a client's credentials: Authorization,
/// Proxy-Authorization, Cookie, or a field the operator named private. What the proxy never
/// echoes back, whatever cookies the field holds.
bool is_credential_field(std::string_view name, const SharingRules& rules) noexcept;

/// Why the answer with `response` fields belongs to the client that asked for it alone, or
/// `PrivateAnswer::no`. `no-cache` and `max-age=0` do not stop sharing: the clients of one
/// fetch asked at the same moment, and nothing is kept for later ones.
PrivateAnswer why_private(const http::fields& response);

/// Whether an answer with `status` speaks of the request it answers rather than of the
/// resource, so that it is no answer to another client's request: 400, 411 (no length), 413,
/// 414, 417 and 431 (what the request carried), and any other 4xx on which the origin closed
/// its connection (`closes`), which it does when it could not read the request. Errors of the
/// resource (404, 410, 5xx) stay shareable.
bool is_about_the_request(unsigned status, bool closes) noexcept;

/// Whether the cookie `name` matches `pattern`, in which `*` matches any run of characters and
/// every other character itself (case matters, as it does in cookie names).
bool cookie_name_matches(std::string_view pattern, std::string_view name) noexcept;

/// `request`'s Cookie fields without the public cookies; a field left empty is removed. What
/// goes upstream for a shared fetch, so that one client's public cookies do not reach the
/// origin in the name of every client of that fetch.
void remove_public_cookies(http::fields& request, const SharingRules& rules);

/// The names used in metrics and logs: `authorization`, `cc_private`, ...
std::string_view to_string(PrivateRequest why) noexcept;
std::string_view to_string(PrivateAnswer why) noexcept;

}  // namespace inflight::proxy
