/*
 * Quotes a string in one pass, escaping or replacing byte by byte.
 */
#include "http/sf_string.hpp"

namespace inflight::proxy {

std::string sf_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            out += '?';
            continue;
        }
        // Escapes outgrow the reserved size: `a"b` reserves 5 bytes and takes 6.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace inflight::proxy
