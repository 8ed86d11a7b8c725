#pragma once

// Requests and responses for the tables of cases, written as they travel: the header text is
// read by Beast's parsers, so a case shows exactly the bytes a peer would send.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace inflight::proxy::testing {

namespace http = boost::beast::http;

// `head` with its lines ended by CRLF and the blank line after them, as a peer sends it.
inline std::string wire(std::string_view head) {
    std::string text;
    for (char c : head) {
        if (c == '\n') text += '\r';
        text += c;
    }
    text += "\r\n\r\n";
    return text;
}

// `head` is the request line and the fields, one per line, without the blank line.
inline http::request<http::empty_body> request(std::string_view head) {
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code ec;
    const std::string text = wire(head);
    parser.put(boost::asio::buffer(text), ec);
    if (ec || !parser.is_done()) throw std::runtime_error("bad test request: " + ec.message());
    return parser.release();
}

// A response head; `head` is the status line and the fields, one per line.
inline http::response_header<> response_head(std::string_view head) {
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a head only: no body follows
    boost::beast::error_code ec;
    const std::string text = wire(head);
    parser.put(boost::asio::buffer(text), ec);
    if (ec || !parser.is_done()) throw std::runtime_error("bad test response: " + ec.message());
    return parser.release().base();
}

// The fields of a response; `fields` is one field per line.
inline http::fields response_fields(std::string_view fields) {
    std::string head = "HTTP/1.1 200 OK";
    if (!fields.empty()) head.append("\n").append(fields);
    return static_cast<http::fields>(response_head(head));
}

}  // namespace inflight::proxy::testing
