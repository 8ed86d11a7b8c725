#pragma once

#include <string>
#include <string_view>

namespace inflight::proxy {

/// `text` as a structured field String (RFC 8941, section 3.3.3), as Proxy-Status's `details`
/// takes it: in double quotes, with `"` and `\` escaped; a byte outside printable ASCII, which
/// a String cannot hold, becomes `?`, so that no outside text can end the field or add another.
std::string sf_string(std::string_view text);

}  // namespace inflight::proxy
