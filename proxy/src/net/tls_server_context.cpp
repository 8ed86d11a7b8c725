/*
 * Loads PEM certificates and keys from disk and builds an OpenSSL server context that picks a
 * certificate for each handshake. `load` reads each pair through `read_certificate` and hands the
 * results to the private constructor, which configures the context and registers the callbacks.
 * During a handshake `choose_certificate` asks `certificate_for` for an index, and
 * `select_protocol` settles ALPN. The certificate callback gets the object's raw address, so the
 * object must outlive the connections using its context. OpenSSL's per-thread error queue is
 * shared state: `load` clears it first, and `fail` drains it into the exception's message.
 */
#include "net/tls_server_context.hpp"

#include "net/alpn.hpp"
#include "net/ticket_keys.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace inflight::proxy {

namespace {

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
// Frees the certificates as well as the stack; sk_X509_free would release the stack alone and leak
// them.
struct ChainFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// OpenSSL's reasons queued on this thread, oldest first, and the queue emptied. Its texts name
// what failed, never the bytes it was given.
std::string openssl_reasons() {
    std::string text;
    // Each call takes one entry off the queue, so two entries give "first; second", and code 0
    // means the queue is empty.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown reason" : text;
}

// To be called before anything else touches the error queue, or the message loses its reason.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + openssl_reasons());
}

// The mask drops the file type bits: 0100640 becomes "0640".
std::string mode_text(mode_t mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", unsigned(mode & 07777));
    return buffer;
}

// A key file never asks for a passphrase: the proxy runs without a terminal.
int no_passphrase(char*, int, int, void*) {
    // The length of the passphrase: none is supplied. A null callback would select OpenSSL's
    // default one, which prompts on the terminal.
    return 0;
}

}  // namespace

// Move-only, since each member owns its OpenSSL object.
struct TlsServerContext::Certificate {
    X509Ptr leaf;
    ChainPtr chain;  // the intermediates, in the file's order
    KeyPtr key;
};

std::string read_private_key_file(const std::string& path) {
    // Closes the descriptor on every way out, also when `refuse` throws; a negative one means the
    // open failed.
    struct File {
        int fd;
        ~File() {
            if (fd >= 0) ::close(fd);
        }
    };
    const auto refuse = [&path](const std::string& why) {
        throw std::runtime_error("TLS key " + path + why);
    };
    const File file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) refuse(std::string(": ") + std::strerror(errno));
    struct stat st {};
    // The mode is judged on the file that is read, not on a name that may be replaced between.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(": not a regular file");
    // Mode 0640 leaves 0040 under this mask and is refused; 0600 leaves nothing and passes.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        refuse(" can be read by group or others (mode " + mode_text(st.st_mode) +
               "): make it readable by its owner only (chmod 600)");
    constexpr std::size_t kMaxKeyFile = 1024 * 1024;
    std::string content;
    // Whatever leaves here, the bytes read are wiped first.
    struct Wipe {
        std::string& text;
        bool keep = false;
        ~Wipe() {
            if (!keep) OPENSSL_cleanse(text.data(), text.size());
        }
    } wipe{content};
    // Turns a large file away before the buffer is allocated. The loop checks again, since the
    // file can grow after fstat.
    if (st.st_size > off_t(kMaxKeyFile)) refuse(": larger than 1 MiB");
    // Room for the largest key at once: growing would leave copies of its bytes behind.
    content.resize(kMaxKeyFile + 1);
    std::size_t have = 0;
    // The buffer is one byte longer than the limit: a file of 1048576 bytes fits, while one more
    // byte makes `have` 1048577 and is refused. An empty file ends the loop at once and yields an
    // empty string.
    while (have < content.size()) {
        const ssize_t n = ::read(file.fd, content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(std::string(": ") + std::strerror(errno));
        if (n == 0) break;
        have += std::size_t(n);
        if (have > kMaxKeyFile) refuse(": larger than 1 MiB");
    }
    // Shrinking a string keeps its buffer, so no second copy of the key arises.
    content.resize(have);
    // From here on wiping the key is the caller's duty, as `read_certificate` does with `pem`.
    wipe.keep = true;
    return content;
}

namespace {

TlsServerContext::Certificate read_certificate(const TlsCertificateFiles& files) {
    TlsServerContext::Certificate certificate;
    {
        BioPtr bio(BIO_new_file(files.certificate.c_str(), "r"));
        if (!bio) fail("TLS certificate " + files.certificate);
        // The first certificate in the file is taken as the leaf, so the order within the file
        // matters.
        certificate.leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
        if (!certificate.leaf) fail("TLS certificate " + files.certificate);
        certificate.chain.reset(sk_X509_new_null());
        while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr))
            sk_X509_push(certificate.chain.get(), next);
        // The loop ends at the end of the file, which OpenSSL queues as "no start line".
        const unsigned long last = ERR_peek_last_error();
        // A damaged block ends the loop too, but with another reason queued: the file is then
        // refused rather than served with a shortened chain.
        if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE)
            fail("TLS certificate " + files.certificate);
        ERR_clear_error();
    }
    std::string pem = read_private_key_file(files.key);
    {
        // The BIO reads `pem`'s own memory without copying it, so its block closes before `pem` is
        // wiped. The size is at most 1 MiB and fits an int.
        BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
        certificate.key.reset(
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    }
    // Wiped before the checks below, because they can throw and would leave the key's text in
    // freed memory.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!certificate.key) fail("TLS key " + files.key + " (PEM, without a passphrase)");
    if (X509_check_private_key(certificate.leaf.get(), certificate.key.get()) != 1)
        fail("TLS key " + files.key + " does not match the certificate " + files.certificate);
    return certificate;
}

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned int in_length, void*) {
    const auto chosen = select_alpn({in, in_length}, kServerProtocols);
    // OpenSSL runs this callback only for a client that sent the ALPN extension, so one without it
    // is not refused here.
    if (!chosen) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = reinterpret_cast<const unsigned char*>(chosen->data());
    *out_length = static_cast<unsigned char>(chosen->size());
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<TlsServerContext> TlsServerContext::load(
    const std::vector<TlsCertificateFiles>& files, std::shared_ptr<TicketKeys> ticket_keys) {
    if (files.empty()) throw std::runtime_error("TLS: no certificate given");
    if (!ticket_keys) throw std::invalid_argument("TLS: no ticket keys");
    // `read_certificate` judges the end of a chain by the last queued error; an entry left over
    // from earlier work on this thread could pass for a damaged file.
    ERR_clear_error();
    std::vector<Certificate> certificates;
    certificates.reserve(files.size());
    for (const auto& pair : files) certificates.push_back(read_certificate(pair));
    return std::shared_ptr<TlsServerContext>(
        new TlsServerContext(std::move(certificates), std::move(ticket_keys)));
}

TlsServerContext::TlsServerContext(std::vector<Certificate> certificates,
                                   std::shared_ptr<TicketKeys> keys)
    : context_(boost::asio::ssl::context::tls_server),
      certificates_(std::move(certificates)),
      ticket_keys_(std::move(keys)) {
    SSL_CTX* ctx = context_.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1)
        fail("TLS: the protocol settings");
    // Renegotiation is a client's way to make the server do a handshake's work again and again.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    const auto& first = certificates_.front();
    // OpenSSL takes its own references to the leaf, key and chain, so `certificates_` still owns
    // its objects. The final 1 allows replacing what is already set.
    if (SSL_CTX_use_cert_and_key(ctx, first.leaf.get(), first.key.get(), first.chain.get(), 1) != 1)
        fail("TLS: the default certificate");
    SSL_CTX_set_cert_cb(ctx, &TlsServerContext::choose_certificate, this);
    SSL_CTX_set_alpn_select_cb(ctx, select_protocol, nullptr);
    ticket_keys_->install(ctx);
}

// Defined here because the header only declares `Certificate`, and destroying the vector needs the
// complete type.
TlsServerContext::~TlsServerContext() = default;

std::size_t TlsServerContext::certificate_for(std::string_view server_name) const {
    // X509_check_host takes length 0 to mean a null-terminated string and would measure it itself,
    // so an empty name must not get that far.
    if (server_name.empty()) return 0;
    for (std::size_t i = 0; i < certificates_.size(); ++i) {
        // Only 1 is a match; 0 and the negative error codes move on to the next certificate. With
        // a.example first and *.b.example second, x.b.example gives index 1. When two certificates
        // cover a name, the earlier wins.
        if (X509_check_host(certificates_[i].leaf.get(), server_name.data(), server_name.size(),
                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1)
            return i;
    }
    return 0;
}

int TlsServerContext::choose_certificate(SSL* ssl, void* self) {
    const auto& context = *static_cast<const TlsServerContext*>(self);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const std::size_t index = context.certificate_for(name ? name : "");
    // The first certificate is the context's own, which every connection starts with: most
    // handshakes need no per-connection copy of a certificate, its chain and key.
    if (index == 0) return 1;
    const auto& chosen = context.certificates_[index];
    // Returns 1 on success and 0 on failure, which is also the callback's convention: 0 ends the
    // handshake with an error.
    return SSL_use_cert_and_key(ssl, chosen.leaf.get(), chosen.key.get(), chosen.chain.get(), 1);
}

}  // namespace inflight::proxy
