#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace inflight::proxy {

/// The keys that seal TLS session tickets, held in memory only and replaced every `rotation`:
/// a ticket is issued under the current key and accepted under it or the one before, so a
/// ticket resumes a session for at least one interval and never after two. Shared by every
/// server context of the process, so that a reload keeps the sessions resumable. Thread-safe:
/// handshakes on any thread call in.
class TicketKeys {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TicketKeys(std::chrono::seconds rotation,
                        Clock clock = std::chrono::steady_clock::now);
    ~TicketKeys();
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;

    /// Makes `ctx` seal and open its tickets with these keys. The keys must outlive `ctx`.
    void install(SSL_CTX* ctx);

    std::chrono::seconds rotation() const noexcept { return rotation_; }

private:
    struct Key {
        std::array<unsigned char, 16> name;
        std::array<unsigned char, 32> cipher;  // AES-256-CBC
        std::array<unsigned char, 32> mac;     // HMAC-SHA256
    };

    static int callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt);
    int seal(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);
    int open(const unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
             EVP_MAC_CTX* mac);
    void rotate_if_due();  // under mutex_
    static Key fresh_key();

    const std::chrono::seconds rotation_;
    const Clock clock_;
    std::mutex mutex_;
    // Guarded by mutex_.
    Key current_;
    std::optional<Key> previous_;  // still opens tickets, never seals one
    std::chrono::steady_clock::time_point current_since_;
};

}  // namespace inflight::proxy
