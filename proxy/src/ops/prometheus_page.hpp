#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace inflight::proxy {

/// A page of the Prometheus text exposition format (version 0.0.4), built a family at a time:
/// its HELP and TYPE lines, then its samples. Every name is given without `prefix`.
class PrometheusPage {
public:
    explicit PrometheusPage(std::string_view prefix) : prefix_(prefix) {}

    void family(std::string_view name, std::string_view type, std::string_view help);
    /// `labels` is empty or `key="value",...` as `label` builds them.
    void sample(std::string_view name, std::string_view labels, std::string_view value);
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    std::string take() { return std::move(text_); }

private:
    std::string prefix_;
    std::string text_;
};

/// `key="value"`, the value escaped as the format asks (backslash, quote, newline), so that a
/// name from outside (a DNS name, an address) cannot break the page.
std::string label(std::string_view key, std::string_view value);

/// A number as the format writes it: the shortest text that reads back as `value`.
std::string number_text(double value);

}  // namespace inflight::proxy
