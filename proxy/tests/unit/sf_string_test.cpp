/*
 * Tests that any text becomes a quoted header string: quotes and backslashes are escaped, and
 * bytes outside printable ASCII become question marks.
 */
#include "http/sf_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace inflight::proxy {
namespace {

TEST(SfString, QuotesEscapesAndReplacesWhatAStringCannotHold) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Replacement goes by byte, so the two-byte UTF-8 letter gives two marks. The NUL row passes
    // its length, 8, or the text would end at "nul".
    const Case cases[] = {
        {"certificate has expired", "\"certificate has expired\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        // A line break would end the field and start another: never passed on.
        {"bad\r\nSet-Cookie: x=1", "\"bad??Set-Cookie: x=1\""},
        {"tab\there", "\"tab?here\""},
        {"caf\xc3\xa9", "\"caf??\""},
        {std::string("nul\0byte", 8), "\"nul?byte\""},
        {"~ and \x7f", "\"~ and ?\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sf_string(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace inflight::proxy
