/*
 * Appends metric families and samples to one growing string, and formats the labels and numbers
 * that go into them. Lines stay in the order of the calls, so a family has to be announced before
 * its samples are added.
 */
#include "ops/prometheus_page.hpp"

#include <charconv>

namespace inflight::proxy {

void PrometheusPage::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(prefix_).append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(prefix_).append(name).append(" ").append(type).append("\n");
}

void PrometheusPage::sample(std::string_view name, std::string_view labels,
                            std::string_view value) {
    text_.append(prefix_).append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
}

std::string label(std::string_view key, std::string_view value) {
    std::string out(key);
    out += "=\"";
    for (char c : value) {
        // The value `a"b` comes out as `a\"b`.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string number_text(double value) {
    // The shortest form of a double takes at most 24 characters, so 32 hold it.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("NaN");
}

}  // namespace inflight::proxy
