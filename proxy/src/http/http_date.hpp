#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// An HTTP-date (RFC 9110 section 5.6.7) in any of the three forms a recipient must accept:
/// IMF-fixdate (`Sun, 06 Nov 1994 08:49:37 GMT`), the obsolete RFC 850 form (`Sunday,
/// 06-Nov-94 08:49:37 GMT`) and asctime's (`Sun Nov  6 08:49:37 1994`). Nothing for anything
/// else, a list of dates included.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

/// `when` as an IMF-fixdate, the form a sender uses: `Sun, 06 Nov 1994 08:49:37 GMT`.
std::string format_http_date(std::chrono::sys_seconds when);

}  // namespace inflight::proxy
