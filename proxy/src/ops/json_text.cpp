/*
 * Escapes text for a JSON string in one pass from the front: each turn of the loop looks at the
 * first byte, appends its escaped or plain form and drops the bytes it used. Bytes from 0x80 up go
 * through a UTF-8 check that returns a length to copy, or 0 to replace. The result is appended, so
 * what `out` already holds stays.
 */
#include "ops/json_text.hpp"

#include <cstdint>

namespace inflight::proxy {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // gives 0, not a read past it.
    const auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const std::uint8_t b1 = byte(1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const std::uint8_t b1 = byte(1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        const auto c = static_cast<std::uint8_t>(text[0]);
        std::size_t n = 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if ((n = utf8_sequence(text)) > 0) {
                    out.append(text.substr(0, n));
                } else {
                    out += "\\ufffd";
                    // The failed check left 0 in `n`, and removing nothing would loop forever.
                    n = 1;
                }
        }
        text.remove_prefix(n);
    }
    out += '"';
}

}  // namespace inflight::proxy
