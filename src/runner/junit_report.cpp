/*
 * Renders a finished run as one JUnit XML string: a testsuites element around a single testsuite,
 * with a testcase for each outcome in the summary. The suite name, test names and failure messages
 * all go through the same escaping routine, which checks non-ASCII bytes as UTF-8 and replaces
 * what XML cannot hold. Writing the text anywhere is left to the caller.
 */
#include "inflight/runner/junit_report.hpp"

#include "inflight/runner/detail/format.hpp"

#include <chrono>

namespace inflight::runner {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Bytes after the lead have the bit pattern 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence that starts `text` and that XML may carry, or zero.
// `text` starts with a byte of 0x80 or more.
std::size_t utf8_sequence_length(std::string_view text) {
    // The cast is needed because plain char may be signed, and bytes from 0x80 up would then
    // compare as negative numbers.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range allowed for the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Stray continuation bytes end here, as do 0xC0 and 0xC1, which could only start overlong
        // forms, and leads above 0xF4.
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is not read past it.
    // The second byte must fit the range set by the lead: ED A0 80, a surrogate, fails because A0
    // is above 9F.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(byte(i))) return 0;
    }
    // U+FFFE and U+FFFF are not XML characters.
    if (length == 3 && lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;
    return length;
}

enum class Context { text, attribute };

// Appends `text` escaped for XML. Characters XML 1.0 cannot carry at all (most control
// characters, invalid UTF-8) become U+FFFD; in attributes, line breaks and tabs become character
// references so that parsers keep them.
void append_escaped(std::string& out, std::string_view text, Context context) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text.substr(i));
            if (length == 0) {
                out += replacement_character;
                // Skips just the offending byte, so that a good character right behind it
                // survives: the bytes C3 41 become U+FFFD followed by "A". A three-byte sequence
                // cut to two bytes yields two replacements.
                ++i;
            } else {
                out += text.substr(i, length);
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\n':
                out += context == Context::attribute ? "&#10;" : "\n";
                break;
            case '\t':
                out += context == Context::attribute ? "&#9;" : "\t";
                break;
            // Escaped in both contexts, because XML parsers turn a bare carriage return into a
            // line feed.
            case '\r':
                out += "&#13;";
                break;
            default:
                // Tab, line feed and carriage return were handled above. The other control
                // characters below 0x20 are not allowed in XML 1.0 even as character references,
                // so they are replaced.
                if (c < 0x20) {
                    out += replacement_character;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

std::string escaped(std::string_view text, Context context) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, context);
    return out;
}

// Rounded to milliseconds: 1,234,567,890 ns becomes "1.235".
std::string seconds(std::chrono::nanoseconds duration) {
    return detail::seconds_with_decimals(duration, 3);
}

std::string failure_message(const TestOutcome& outcome) {
    return outcome.message.empty() ? "the test gave no message" : outcome.message;
}

}  // namespace

std::string format_junit(const RunSummary& summary, std::string_view suite_name) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Both the outer and the inner element carry these attributes, since there is a single suite.
    // Errors stay at 0 because a verdict has no such kind; a test that fails by throwing counts as
    // a failure.
    const std::string counts = "tests=\"" + std::to_string(summary.outcomes.size()) +
                               "\" failures=\"" + std::to_string(summary.failed) +
                               "\" errors=\"0\" skipped=\"" + std::to_string(summary.ignored) +
                               "\" time=\"" + seconds(summary.elapsed) + "\"";
    xml += "<testsuites " + counts + ">\n";
    xml +=
        "  <testsuite name=\"" + escaped(suite_name, Context::attribute) + "\" " + counts + ">\n";
    for (const TestOutcome& outcome : summary.outcomes) {
        const std::string_view name = outcome.test->name;
        // Splits at the last "::", so "inflight::tests::error_does_not_latch" gives the class name
        // "inflight::tests" and the name "error_does_not_latch". A name without a separator is
        // kept whole and takes the suite name as its class name.
        const std::size_t separator = name.rfind("::");
        const std::string_view unit =
            separator == std::string_view::npos ? suite_name : name.substr(0, separator);
        const std::string_view own_name =
            separator == std::string_view::npos ? name : name.substr(separator + 2);
        xml += "    <testcase classname=\"" + escaped(unit, Context::attribute) + "\" name=\"" +
               escaped(own_name, Context::attribute) + "\" time=\"" + seconds(outcome.elapsed) +
               "\"";
        switch (outcome.verdict) {
            case Verdict::passed:
                xml += "/>\n";
                break;
            case Verdict::ignored:
                xml += ">\n      <skipped/>\n    </testcase>\n";
                break;
            case Verdict::failed: {
                // The message appears twice and is escaped separately each time: its line breaks
                // become references in the attribute but stay as they are in the element's text.
                const std::string message = failure_message(outcome);
                xml += ">\n      <failure message=\"" + escaped(message, Context::attribute) +
                       "\">" + escaped(message, Context::text) + "</failure>\n    </testcase>\n";
                break;
            }
        }
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

}  // namespace inflight::runner
