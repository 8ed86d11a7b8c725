#include "http/vary.hpp"

#include "http/field_values.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace inflight::proxy {

namespace {

namespace beast = boost::beast;

// List fields whose members may be respaced: their syntax is `#( token-ish *( OWS ";" OWS
// parameter ) )`; `case_insensitive` where every part of a member is.
struct ListField {
    std::string_view name;
    bool case_insensitive;
};
constexpr std::array<ListField, 5> kListFields{{{"Accept", false},
                                                {"Accept-Charset", true},
                                                {"Accept-Encoding", true},
                                                {"Accept-Language", true},
                                                {"TE", true}}};

const ListField* list_field(std::string_view name) {
    for (const auto& f : kListFields)
        if (beast::iequals(f.name, name)) return &f;
    return nullptr;
}

// A member with the whitespace around its `;` removed (outside quoted strings).
void append_member(std::string& out, std::string_view member, bool fold_case) {
    bool quoted = false;
    std::size_t pending_space = 0;  // spaces seen, written only if no `;` follows
    for (std::size_t i = 0; i < member.size(); ++i) {
        char c = member[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            ++pending_space;
            continue;
        }
        if (!quoted && c == ';') {
            pending_space = 0;
            out += ';';
            while (i + 1 < member.size() && (member[i + 1] == ' ' || member[i + 1] == '\t')) ++i;
            continue;
        }
        out.append(pending_space, ' ');
        pending_space = 0;
        if (c == '"') quoted = !quoted;
        if (quoted && c == '\\' && i + 1 < member.size()) {
            out += c;
            c = member[++i];
        } else if (fold_case && !quoted) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out += c;
    }
}

}  // namespace

std::optional<std::string> vary_value(const http::fields& request, std::string_view name) {
    auto [it, end] = request.equal_range(name);
    if (it == end) return std::nullopt;
    std::string value;
    if (const ListField* list = list_field(name)) {
        for (auto member : list_members(request, name)) {
            if (!value.empty()) value += ',';
            append_member(value, member, list->case_insensitive);
        }
        return value;
    }
    // Any other field: its lines joined as a recipient may join them; inside a value,
    // whitespace may be significant, so it stays.
    for (bool first = true; it != end; ++it, first = false) {
        if (!first) value += ", ";
        value += trim_ows(it->value());
    }
    return value;
}

bool vary_matches(const http::fields& response, const http::fields& first,
                  const http::fields& other, const IsPerClient& per_client) {
    for (auto name : list_members(response, "Vary")) {
        if (name == "*" || per_client(name)) return false;
        if (vary_value(first, name) != vary_value(other, name)) return false;
    }
    return true;
}

}  // namespace inflight::proxy
