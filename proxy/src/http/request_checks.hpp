#pragma once
// The rules a client's request head must pass before the proxy acts on it: how its body is
// framed (RFC 9112 sections 6.1 and 6.3), what its target names (section 3.2), its Host
// (section 3.2) and its expectations (RFC 9110 section 10.1.1). Pure functions over a parsed
// head, so that each rule can be checked against the RFC with a table of cases.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// Why a request is refused: the status to answer and a line for the client. Every refusal ends
/// the connection: what follows the head cannot be trusted to be where the head says.
struct Refusal {
    unsigned status = 400;
    std::string_view why;  // static text

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

/// How the body of a request with `fields` is framed, or why it cannot be trusted.
///
/// - `Transfer-Encoding` with `Content-Length`: 400, since a front end that frames by the other
///   one sees a different request boundary (request smuggling).
/// - `Transfer-Encoding` in an HTTP/1.0 request (`version` 10): 400, as its framing is faulty.
/// - `Transfer-Encoding` whose final coding is not `chunked`, or that names `chunked` twice or
///   a coding that is not a token: 400, since the body's length cannot be known.
/// - `Transfer-Encoding` with a coding before the final `chunked` (`gzip, chunked`): 501. The
///   framing is sound, but the proxy decodes only `chunked` and forwards the body with a length,
///   so it would pass on a body whose coding the origin is no longer told about.
/// - `Content-Length` that is not a list of decimal numbers, or whose lines or elements differ:
///   400. Repeats of one value are accepted, as RFC 9110 section 8.6 allows.
std::optional<Refusal> check_framing(const http::fields& fields, unsigned version);

/// A request target as the proxy forwards it.
struct ForwardedTarget {
    std::string origin_form;  // the path and query
    std::string authority;    // an absolute-form target's `host[:port]`; empty for origin-form
};

/// The target to forward for a request with `method` and `target`, or why it is refused.
///
/// - origin-form (`/path?query`): unchanged.
/// - absolute-form (`http://authority/path?query`, also `https`): its path and query, `/` when
///   it has no path, and its authority apart: the server must take that authority in place of
///   the request's Host (RFC 9112 section 3.2.2). The upstream is the proxy's to choose, never
///   the client's; the authority matters only where the Host goes upstream.
/// - absolute-form with userinfo (`http://user@host/`): 400, as RFC 9110 section 4.2.4 advises
///   (it is used to disguise the authority).
/// - `CONNECT` (authority-form): 501, the proxy opens no tunnels.
/// - asterisk-form: 501 for `OPTIONS *` (a question about the proxy itself, which it does not
///   answer); 400 with any other method, for which `*` is no valid target.
/// - anything else (another scheme, an authority without `CONNECT`): 400.
std::variant<ForwardedTarget, Refusal> to_origin_form(http::verb method, std::string_view target);

/// Whether the Host lines of a request are acceptable: exactly one in HTTP/1.1 (none is allowed
/// in HTTP/1.0), never two, and its value an authority (`host[:port]`, possibly empty).
std::optional<Refusal> check_host(const http::fields& fields, unsigned version);

/// What a request expects of the proxy before it sends its body.
struct Expectation {
    bool continue_wanted = false;    // `100-continue` in an HTTP/1.1 request
    std::optional<Refusal> refusal;  // 417 for an expectation the proxy cannot meet
};

/// Reads the `Expect` lines of a request. `100-continue` (any case) is the only expectation
/// the proxy meets; an HTTP/1.0 request's `100-continue` is ignored, as RFC 9110 asks.
Expectation check_expect(const http::fields& fields, unsigned version);

}  // namespace inflight::proxy
