/*
 * Passes the latest resumable TLS session from one connection to the next; a missing or
 * non-resumable one leaves the kept session in place, and the mutex guards both directions.
 */
#include "upstream/upstream_tls.hpp"

namespace inflight::proxy {

void UpstreamTls::offer_session(SSL* ssl) const {
    std::lock_guard lock(mutex_);
    // SSL_set_session takes its own reference.
    if (session_) SSL_set_session(ssl, session_.get());
}

void UpstreamTls::keep_session(SSL* ssl) {
    std::unique_ptr<SSL_SESSION, SessionFree> session(SSL_get1_session(ssl));
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

}  // namespace inflight::proxy
