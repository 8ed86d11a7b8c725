#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace inflight::proxy {

/// What the handler knows of a request besides its message: who sent it and how, as the
/// session that read it says. Built once per client connection, and alive while any request of
/// the connection is handled; whether its peer is trusted is each request's settings' to say.
struct RequestContext {
    std::string peer;                       // the client's address as text: X-Forwarded-For, logs
    boost::asio::ip::address peer_address;  // the same, for the trusted front ends
    bool tls = false;                       // the request came over TLS: X-Forwarded-Proto https
};

}  // namespace inflight::proxy
