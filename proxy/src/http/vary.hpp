#pragma once

#include <boost/beast/http/fields.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// Whether a request field differs per client whatever the clients sent (one the proxy writes).
using IsPerClient = std::function<bool(std::string_view name)>;

/// Whether an answer with `response` fields, fetched with the request fields `first`, also
/// answers the request whose fields are `other` (RFC 9110 section 12.5.5, RFC 9111 section
/// 4.1): every request field its `Vary` names has the same value in both, after normalisation,
/// or is absent from both. Both are the fields as they go upstream, since that is what the
/// origin chose by. `Vary: *` matches no other request, nor does a `Vary` that names a field
/// `per_client` says is one client's own; an answer without `Vary` matches every one.
bool vary_matches(const http::fields& response, const http::fields& first,
                  const http::fields& other, const IsPerClient& per_client);

/// The value of the request field `name` as `Vary` compares it, or nothing when the field is
/// absent. Only normalisations RFC 9111 section 4.1 allows: the field's lines combined with
/// commas, whitespace trimmed where the syntax allows it (around list members and the `;` of
/// their parameters, for the list fields that select a representation), and case folded where
/// the field's values are case-insensitive (content codings, charsets, language tags). A
/// normalisation left out can only make two requests differ, never match wrongly.
std::optional<std::string> vary_value(const http::fields& request, std::string_view name);

}  // namespace inflight::proxy
