#include "net/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace inflight::proxy {

namespace {

// Where a context keeps its TicketKeys for the callback.
int ex_data_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

TicketKeys::TicketKeys(std::chrono::seconds rotation, Clock clock)
    : rotation_(rotation),
      clock_(std::move(clock)),
      current_(fresh_key()),
      current_since_(clock_()) {
    if (rotation_.count() <= 0) throw std::invalid_argument("ticket key rotation must be positive");
}

TicketKeys::~TicketKeys() {
    OPENSSL_cleanse(&current_, sizeof current_);
    if (previous_) OPENSSL_cleanse(&*previous_, sizeof *previous_);
}

TicketKeys::Key TicketKeys::fresh_key() {
    Key key;
    if (RAND_bytes(key.name.data(), int(key.name.size())) != 1 ||
        RAND_bytes(key.cipher.data(), int(key.cipher.size())) != 1 ||
        RAND_bytes(key.mac.data(), int(key.mac.size())) != 1)
        throw std::runtime_error("TLS ticket keys: no random bytes");
    return key;
}

void TicketKeys::install(SSL_CTX* ctx) {
    SSL_CTX_set_ex_data(ctx, ex_data_index(), this);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TicketKeys::callback);
    // A client need not offer a ticket older than any key that could open it.
    SSL_CTX_set_timeout(ctx, long(2 * rotation_.count()));
}

int TicketKeys::callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt) {
    auto* keys =
        static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ex_data_index()));
    if (keys == nullptr) return -1;
    try {
        return encrypt ? keys->seal(name, iv, cipher, mac) : keys->open(name, iv, cipher, mac);
    } catch (...) {
        return -1;  // OpenSSL's C frames must not be unwound
    }
}

void TicketKeys::rotate_if_due() {
    const auto now = clock_();
    if (now - current_since_ < rotation_) return;
    if (now - current_since_ >= 2 * rotation_)
        previous_.reset();  // asleep for two intervals: the old key is past its time too
    else
        previous_ = current_;
    current_ = fresh_key();
    current_since_ = now;
}

namespace {

// Keys the cipher and the MAC with `key`'s halves; OpenSSL authenticates before it decrypts.
template <class Key>
int key_contexts(const Key& key, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                 bool encrypt) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.mac.data()), key.mac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
    const int ok =
        encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher.data(), iv)
                : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher.data(), iv);
    return ok == 1 ? 1 : -1;
}

}  // namespace

int TicketKeys::seal(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac) {
    std::lock_guard lock(mutex_);
    rotate_if_due();
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    std::memcpy(name, current_.name.data(), current_.name.size());
    return key_contexts(current_, iv, cipher, mac, true);
}

int TicketKeys::open(const unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac) {
    std::lock_guard lock(mutex_);
    rotate_if_due();
    if (std::memcmp(name, current_.name.data(), current_.name.size()) == 0)
        return key_contexts(current_, iv, cipher, mac, false);
    if (previous_ && std::memcmp(name, previous_->name.data(), previous_->name.size()) == 0) {
        // 2: the session resumes, and the client gets a ticket under the current key.
        return key_contexts(*previous_, iv, cipher, mac, false) == 1 ? 2 : -1;
    }
    return 0;  // unknown or expired key: a full handshake
}

}  // namespace inflight::proxy
