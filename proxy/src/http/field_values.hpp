#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// Optional whitespace (RFC 9110 section 5.6.3) removed from both ends.
std::string_view trim_ows(std::string_view s) noexcept;

/// The members of a list-based field value (RFC 9110 section 5.6.1), without the whitespace
/// around them; empty members are skipped and a comma inside a quoted string does not split.
std::vector<std::string_view> list_members(std::string_view value);

/// The members of every line of the field `name` in `fields`, in order: several lines of a list
/// field mean the same as one line with their values joined by commas (RFC 9110 section 5.3).
std::vector<std::string_view> list_members(const http::fields& fields, std::string_view name);

}  // namespace inflight::proxy
