/*
 * Splits list-valued header fields into views that point into the caller's text, so a result must
 * not outlive the value or fields it came from. The overload for fields parses each line by
 * itself, so a quote left open on one line cannot swallow the next.
 */
#include "http/field_values.hpp"

namespace inflight::proxy {

std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> list_members(std::string_view value) {
    std::vector<std::string_view> members;
    bool quoted = false;
    std::size_t start = 0;
    // The extra pass at `value.size()` pushes the last member, even inside an unclosed quote: `a,
    // "b,c"` is cut at 1 and 8.
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size()) {
            const char c = value[i];
            if (quoted && c == '\\') {
                if (i + 1 < value.size()) ++i;  // a quoted-pair: the next character as it is
                continue;
            }
            if (c == '"') quoted = !quoted;
            if (quoted || c != ',') continue;
        }
        auto member = trim_ows(value.substr(start, i - start));
        if (!member.empty()) members.push_back(member);
        start = i + 1;
    }
    return members;
}

std::vector<std::string_view> list_members(const http::fields& fields, std::string_view name) {
    std::vector<std::string_view> members;
    for (auto [it, end] = fields.equal_range(name); it != end; ++it)
        for (auto member : list_members(it->value())) members.push_back(member);
    return members;
}

}  // namespace inflight::proxy
