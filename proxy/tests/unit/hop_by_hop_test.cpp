/*
 * Tests the rules for fields that concern a single connection and must not travel further: a fixed
 * list, the names a message gives in Connection, and the narrower set HTTP/2 forbids. Tables try
 * the predicates on single names, with is_hop_by_hop combining the first two rules. Then
 * remove_hop_by_hop runs on whole field sets built by fields_of and read back by lines_of, so
 * order and repeated lines are checked as well.
 */
#include "http/hop_by_hop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace inflight::proxy {
namespace {

namespace http = boost::beast::http;

using Lines = std::vector<std::pair<std::string, std::string>>;

http::fields fields_of(const Lines& lines) {
    http::fields fields;
    // insert() adds a line even when the name is already there. set() would replace it, and the
    // cases with two Connection lines would lose the first.
    for (const auto& [name, value] : lines) fields.insert(name, value);
    return fields;
}

Lines lines_of(const http::fields& fields) {
    Lines lines;
    for (const auto& field : fields)
        lines.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return lines;
}

// Trailers, Tea, T and the empty name are near misses, against matching by prefix or by length.
// Content-Length is not hop-by-hop here; the forwarding code drops it under a separate rule.
TEST(HopByHop, TheFixedListWhateverTheCase) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"Connection", true},
        {"connection", true},
        {"Proxy-Connection", true},
        {"KEEP-ALIVE", true},
        {"TE", true},
        {"te", true},
        {"Transfer-Encoding", true},
        {"Upgrade", true},
        {"Trailer", true},
        {"Proxy-Authenticate", true},
        {"Proxy-Authorization", true},
        {"Content-Length", false},
        {"Authorization", false},
        {"Cookie", false},
        {"Trailers", false},
        {"Tea", false},
        {"T", false},
        {"Date", false},
        {"", false},
    };
    for (const auto& [name, hop] : cases) EXPECT_EQ(is_fixed_hop_by_hop(name), hop) << name;
}

// TE passes only when its whole value is "trailers", in any case: "trailers, gzip" is already
// refused for its second member. Trailer differs from the fixed list above, where it is
// hop-by-hop; here it is allowed.
TEST(HopByHop, ConnectionSpecificFieldsOfHttp2AllowOnlyTeTrailers) {
    struct Case {
        const char* name;
        const char* value;
        bool specific;
    };
    const std::vector<Case> cases{
        {"connection", "close", true},
        {"Proxy-Connection", "keep-alive", true},
        {"keep-alive", "timeout=5", true},
        {"transfer-encoding", "chunked", true},
        {"upgrade", "h2c", true},
        {"te", "gzip", true},
        {"te", "trailers, gzip", true},
        {"te", "trailers", false},
        {"TE", "Trailers", false},
        {"trailer", "x-checksum", false},
        {"content-length", "5", false},
        {"cookie", "a=b", false},
        {"tea", "gzip", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_connection_specific(c.name, c.value), c.specific) << c.name << ": " << c.value;
}

// The second line, " x-second ,,Keep-Alive", is split at commas, trimmed, and its empty member
// skipped, leaving x-second and Keep-Alive. Whole members are compared, so neither X-Name nor
// Named matches X-Named.
TEST(HopByHop, FieldsNamedInConnectionOnAnyOfItsLines) {
    const auto fields = fields_of({{"Connection", "close, X-Named"},
                                   {"Connection", " x-second ,,Keep-Alive"},
                                   {"X-Named", "1"},
                                   {"X-Other", "2"}});
    const std::vector<std::pair<const char*, bool>> cases{
        {"X-Named", true},  {"x-named", true}, {"X-Second", true}, {"close", true},
        {"X-Other", false}, {"X-Name", false}, {"Named", false},   {"Cookie", false},
    };
    for (const auto& [name, named] : cases)
        EXPECT_EQ(is_named_in_connection(fields, name), named) << name;
    EXPECT_TRUE(is_hop_by_hop(fields, "Keep-Alive"));
    EXPECT_TRUE(is_hop_by_hop(fields, "X-NAMED"));
    EXPECT_FALSE(is_hop_by_hop(fields, "X-Other"));
    // Without a Connection line nothing is named, even if the field itself is present.
    EXPECT_FALSE(is_named_in_connection(fields_of({{"X-Named", "1"}}), "X-Named"));
}

// Connection is itself on the fixed list, so its names have to be read before its lines are
// deleted; otherwise X-A and X-C would stay. Both X-A lines must go, and X-C is named only by the
// second Connection line.
TEST(HopByHop, RemovalLeavesOnlyTheEndToEndFields) {
    struct Case {
        const char* name;
        Lines before;
        Lines after;
    };
    const std::vector<Case> cases{
        {"nothing to remove",
         {{"Cookie", "a=1"}, {"Accept", "*/*"}},
         {{"Cookie", "a=1"}, {"Accept", "*/*"}}},
        {"the fixed list",
         {{"Keep-Alive", "5"},
          {"TE", "trailers"},
          {"Transfer-Encoding", "chunked"},
          {"Upgrade", "h2c"},
          {"Trailer", "X-Sum"},
          {"Proxy-Authorization", "Basic x"},
          {"Proxy-Connection", "keep-alive"},
          {"X-End", "1"}},
         {{"X-End", "1"}}},
        {"named fields, each line of them",
         {{"Connection", "close, X-A"},
          {"X-A", "1"},
          {"X-A", "2"},
          {"X-B", "3"},
          {"Connection", "x-c"},
          {"X-C", "4"}},
         {{"X-B", "3"}}},
        {"an end-to-end field named goes too", {{"Connection", "Cookie"}, {"Cookie", "a=1"}}, {}},
    };
    for (const auto& c : cases) {
        auto fields = fields_of(c.before);
        remove_hop_by_hop(fields);
        EXPECT_EQ(lines_of(fields), c.after) << c.name;
    }
}

}  // namespace
}  // namespace inflight::proxy
