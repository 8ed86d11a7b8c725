#pragma once

#include <string>
#include <string_view>

namespace inflight::proxy {

/// Appends `text` to `out` as a JSON string, quotes included (RFC 8259 section 7): `"` and `\`
/// escaped, control characters (and DEL) as `\n`, `\t` or `\u00XX`, so that no byte a client
/// sent can end the string or the line. Valid UTF-8 passes as it is; each byte that is not part
/// of a valid sequence becomes U+FFFD, so that the line stays valid JSON for any reader.
void append_json_string(std::string& out, std::string_view text);

}  // namespace inflight::proxy
