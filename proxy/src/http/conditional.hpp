#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// What a client's preconditions make of the answer it would otherwise receive.
enum class Precondition {
    send,          // no precondition, or every one holds: the answer as it is
    not_modified,  // If-None-Match or If-Modified-Since is false: 304
    failed,        // If-Match or If-Unmodified-Since is false: 412
};

/// Evaluates `request`'s preconditions against an answer with `status` and `response` fields,
/// in the order of RFC 9110 section 13.2.2, for a GET or HEAD (a request with any other method
/// is never shared, so its conditions are the origin's to judge: `send`). Preconditions are
/// ignored for an answer that is not 2xx (section 13.2.1). If-None-Match uses the weak
/// comparison of entity tags and If-Match the strong one (section 8.8.3.2); an invalid date, or
/// a date with no Last-Modified to compare, leaves its condition out (sections 13.1.3, 13.1.4).
Precondition evaluate_preconditions(const http::request_header<>& request, unsigned status,
                                    const http::fields& response);

/// Whether two entity tags (`"x"` or `W/"x"`) are the same under the weak comparison: their
/// opaque tags are, whatever either's weakness. False if either is not an entity tag.
bool etags_match_weakly(std::string_view a, std::string_view b) noexcept;
/// The same under the strong comparison: neither is weak and their opaque tags are the same.
bool etags_match_strongly(std::string_view a, std::string_view b) noexcept;

/// The header fields of a 304 that stands for an answer with `response` fields: those RFC 9110
/// section 15.4.5 lists (Cache-Control, Content-Location, Date, ETag, Expires, Vary), and
/// Last-Modified when there is no ETag, since it is then the only validator for a cache to
/// update. No field that describes a body.
http::fields not_modified_fields(const http::fields& response);

}  // namespace inflight::proxy
