#include "http/upgrade.hpp"

#include "http/hop_by_hop.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <string_view>

namespace inflight::proxy {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kWebSocket = "websocket";

// Whether an Upgrade field of `fields` lists `websocket`. A protocol may carry a version
// (`websocket/13`); RFC 6455 names it bare, so only the bare name is taken.
bool lists_websocket(const http::fields& fields) {
    for (auto [it, end] = fields.equal_range(http::field::upgrade); it != end; ++it)
        for (std::string_view protocol : http::token_list(it->value()))
            if (beast::iequals(protocol, kWebSocket)) return true;
    return false;
}

}  // namespace

bool is_websocket_upgrade(const http::request_header<>& request) {
    return request.method() == http::verb::get && request.version() == 11 &&
           is_named_in_connection(request, "upgrade") && lists_websocket(request);
}

bool switched_to_websocket(const http::response_header<>& response) {
    if (response.result_int() != 101 || !is_named_in_connection(response, "upgrade")) return false;
    // The protocol switched to is the one the answer's Upgrade names, alone.
    if (response.count(http::field::upgrade) != 1) return false;
    bool one = false;
    for (std::string_view protocol : http::token_list(response[http::field::upgrade])) {
        if (one || !beast::iequals(protocol, kWebSocket)) return false;
        one = true;
    }
    return one;
}

}  // namespace inflight::proxy
