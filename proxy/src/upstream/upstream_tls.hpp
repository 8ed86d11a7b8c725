#pragma once

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace inflight::proxy {

/// How the connections to one https server are made: the context (the roots trusted, or no
/// check at all), the name its certificate must carry, sent as the server name too, and the last
/// session it gave, offered again by each new connection so that it resumes without a full
/// handshake. Thread-safe: the connections of every loop share it.
class UpstreamTls {
public:
    /// `host` is the configured name, or an address without brackets (checked against the
    /// certificate's IP entries, and no server name is sent).
    UpstreamTls(std::shared_ptr<boost::asio::ssl::context> context, std::string host)
        : context_(std::move(context)), host_(std::move(host)) {}

    UpstreamTls(const UpstreamTls&) = delete;
    UpstreamTls& operator=(const UpstreamTls&) = delete;

    boost::asio::ssl::context& context() const noexcept { return *context_; }
    const std::string& host() const noexcept { return host_; }

    /// Offers the session kept last to `ssl`, before its handshake.
    void offer_session(SSL* ssl) const;
    /// Keeps the session of `ssl`, after a handshake, when the server allows resuming it.
    void keep_session(SSL* ssl);

private:
    struct SessionFree {
        void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
    };

    std::shared_ptr<boost::asio::ssl::context> context_;
    std::string host_;
    mutable std::mutex mutex_;
    std::unique_ptr<SSL_SESSION, SessionFree> session_;  // guarded by mutex_
};

}  // namespace inflight::proxy
