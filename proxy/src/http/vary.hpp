#pragma once

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

namespace http = boost::beast::http;

/// Whether an answer with `response` fields, fetched for the request `first`, also answers the
/// request `other` (RFC 9110 section 12.5.5, RFC 9111 section 4.1): every request field its
/// `Vary` names has the same value in both, after normalisation, or is absent from both. `Vary:
/// *` matches no other request; an answer without `Vary` matches every one.
bool vary_matches(const http::fields& response, const http::fields& first,
                  const http::fields& other);

/// The value of the request field `name` as `Vary` compares it, or nothing when the field is
/// absent. Only normalisations RFC 9111 section 4.1 allows: the field's lines combined with
/// commas, whitespace trimmed where the syntax allows it (around list members and the `;` of
/// their parameters, for the list fields that select a representation), and case folded where
/// the field's values are case-insensitive (content codings, charsets, language tags). A
/// normalisation left out can only make two requests differ, never match wrongly.
std::optional<std::string> vary_value(const http::fields& request, std::string_view name);

}  // namespace inflight::proxy
