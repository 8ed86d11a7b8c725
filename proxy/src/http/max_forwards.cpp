/*
 * Applies the hop limit of TRACE and OPTIONS: one function turns the field into a verdict, with
 * the reduced count when the request goes on, and the other builds the text of an answer given
 * here. Neither changes the fields, so putting `next` into the forwarded request is up to the
 * caller.
 */
#include "http/max_forwards.hpp"

#include <limits>

namespace inflight::proxy {

MaxForwards check_max_forwards(http::verb method, const http::fields& fields) {
    MaxForwards out;
    if (method != http::verb::trace && method != http::verb::options) return out;
    const auto count = fields.count(http::field::max_forwards);
    if (count == 0) return out;
    if (count > 1) return {MaxForwards::Verdict::malformed, std::nullopt};
    const std::string_view value = fields[http::field::max_forwards];
    if (value.empty()) return {MaxForwards::Verdict::malformed, std::nullopt};
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return {MaxForwards::Verdict::malformed, std::nullopt};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Saturates instead of wrapping: after 1844674407370955161 a digit 5 still fits and gives
        // the 64-bit maximum, while a 6 pins n there. The loop goes on, so a later non-digit still
        // makes the value malformed.
        n = n > (largest - digit) / 10 ? largest : n * 10 + digit;
    }
    if (n == 0) return {MaxForwards::Verdict::answer_here, std::nullopt};
    out.next = n - 1;
    return out;
}

std::string reflect_trace(std::string_view request_line, const http::fields& fields,
                          const std::function<bool(std::string_view name)>& is_sensitive) {
    std::string text(request_line);
    text += "\r\n";
    for (const auto& field : fields) {
        if (is_sensitive(field.name_string())) continue;
        text += field.name_string();
        text += ": ";
        text += field.value();
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

}  // namespace inflight::proxy
